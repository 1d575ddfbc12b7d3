// The Socket.IO layer (default namespace: connect, events, acknowledgements,
// broadcasts) and the transport entry points the HTTP server calls.
#include "platform/realtime/hub.hpp"

#include "platform/realtime/packet.hpp"
#include "platform/realtime/session.hpp"
#include "platform/util/log.hpp"

#include <stdexcept>
#include <utility>

namespace pos::realtime {

namespace {

// A shared, immutable string, so one encoded packet can be queued on many sessions without copying
// it, as broadcast does.
Packet make_packet(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// True while a handler runs for something whose lines are only counted: what it
// sends, a broadcast included, is not written either.
thread_local bool handling_quietly = false;

// The client of a handler: sends only while its Socket.IO connection lasts. Its
// routine lines are written unless `quiet` (its user's share of the console is spent).
class SocketClient final : public Client {
 public:
  SocketClient(std::shared_ptr<Session> session, std::string sid, bool quiet)
      : session_(std::move(session)), sid_(std::move(sid)), quiet_(quiet) {}

  const std::string& sid() const override { return sid_; }
  bool quiet() const { return quiet_; }

  // Sends only while this client's Socket.IO sid is still the session's connected one, so a client
  // kept by a handler after a disconnect or reconnect sends nothing.
  void emit(const std::string& event, const Json& data) override {
    auto now = session_->sio();
    if (now.state != Session::SioState::connected || now.sio_sid != sid_) return;
    Packet packet = make_packet(encode_event(event, data));
    note("socketio: " + sid_ + " emitting event \"" + log_text(event, 64) + "\" (" + std::to_string(packet->size()) +
         " bytes)");
    session_->send(std::move(packet));
  }

  const std::string& cookie_header() const override { return session_->cookie_header(); }

  // Sends "41" and then closes the engine session, and only while this sid is still connected; a
  // second call does nothing.
  void disconnect() override {
    auto now = session_->sio();
    if (now.state != Session::SioState::connected || now.sio_sid != sid_) return;
    note("socketio: " + sid_ + " disconnected by the server");
    // A client told "41" does not reconnect on its own; the close that follows
    // holds also for one that ignores it.
    session_->send(make_packet("41"));
    session_->close("server disconnect");
  }

  void note(std::string_view line) override {
    if (!quiet_) log_line(line);
  }

 private:
  std::shared_ptr<Session> session_;
  std::string sid_;
  bool quiet_;
};

// Passes WebSocket callbacks on to the session. It holds only a weak_ptr, so the peer never keeps
// a session alive, and once the session is gone the callbacks are dropped.
class Peer final : public WebSocketPeer {
 public:
  Peer(std::weak_ptr<Session> session, const WebSocketSink* sink) : session_(std::move(session)), sink_(sink) {}

  void on_open() override {
    if (auto s = session_.lock()) s->websocket_opened(sink_);
  }
  void on_text(std::string frame) override {
    if (auto s = session_.lock()) s->receive_frame(sink_, frame);
  }
  void on_closed() override {
    if (auto s = session_.lock()) s->websocket_closed(sink_);
  }

 private:
  std::weak_ptr<Session> session_;
  const WebSocketSink* sink_;  // identity only; the session owns the sink while it uses it
};

// A request without an Origin header is not treated as foreign; only an Origin that does not match
// Host is.
bool foreign(const TransportRequest& req) { return !req.origin.empty() && !origin_matches_host(req.origin, req.host); }

// Only same-origin requests that send an Origin header get CORS headers; with no Origin, or a
// foreign one, the list is empty.
Headers cors_headers(const TransportRequest& req) {
  if (req.origin.empty() || foreign(req)) return {};
  return {{"Access-Control-Allow-Origin", req.origin},
          {"Access-Control-Allow-Credentials", "true"},
          {"Vary", "Origin"}};
}

std::string value_or_empty(const std::map<std::string, std::string>& q, const char* name) {
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

// Anyone on the network can send these as fast as they are answered: counted, never a line each.
CountedLine& refusals() {
  // A function-local static, built on first use, so all refusals share one counted line.
  static CountedLine line(
      "engineio: requests refused (no signed-in session, another origin, too many waiting, unknown connection): ");
  return line;
}

// A 403 gets the Engine.IO JSON error body; any other status, such as 503, gets plain text.
TransportReply refusal(int status, Headers headers) {
  if (status == 403) return TransportReply{403, "application/json", eio_error_body(EioError::forbidden), std::move(headers)};
  return TransportReply{status, "text/plain; charset=UTF-8", "Service Unavailable", std::move(headers)};
}

// Every new connection needs a signed-in session, as its Socket.IO connect does: a
// handshake without one gets none, on any transport. The cookie is checked on the
// executor (it reads the database); `done` gets 0, or the status to refuse with.
// `opens` marks a handshake that would open a session, which the waiting bound
// refuses before anything is read.
void authorize_handshake(const std::shared_ptr<Core>& core, const std::string& cookie, bool opens,
                         std::function<void(int status)> done) {
  // The order of checks is shutdown first, then the waiting bound (only for handshakes that open a
  // session), then the cookie, so an overloaded or stopping hub never reaches the database.
  if (core->stopped) return done(503);
  if (opens && core->unconnected_full()) {
    refusals().count();
    return done(503);
  }
  Hub::Authorizer authorizer;
  {
    std::shared_lock lock(core->handlers_mutex);
    // The handler is copied under the shared lock and called without it, so set_authorizer can
    // replace it at any time; a running check keeps the copy it started with.
    authorizer = core->authorizer;
  }
  if (cookie.empty() || !authorizer) {
    refusals().count();
    return done(403);
  }
  try {
    // done runs on the executor thread here, but on the caller's thread in every branch above;
    // callers must work in both cases.
    core->executor([authorizer, cookie, done] {
      bool allowed = false;
      try {
        // An authorizer that throws counts as a refusal (403), the same as one that returns false.
        allowed = authorizer(cookie);
      } catch (const std::exception& e) {
        log_line("engineio: handshake authorisation failed: ", e.what());
      }
      if (!allowed) refusals().count();
      done(allowed ? 0 : 403);
    });
  } catch (const std::exception& e) {
    log_line("engineio: could not queue a handshake authorisation: ", e.what());
    // If the executor cannot take the work, the caller gets 503, as for an overloaded hub.
    done(503);
  }
}

}  // namespace

// ---- Core ---------------------------------------------------------------------

bool Core::reserve_unconnected() {
  // A compare-and-swap loop: on failure compare_exchange_weak reloads now, so the bound is checked
  // again against the current count. With a bound of 2 and the count at 1, the count becomes 2; a
  // second caller then sees 2 and gets false.
  std::size_t now = unconnected.load();
  do {
    if (now >= settings.max_unconnected_sessions) return false;
  } while (!unconnected.compare_exchange_weak(now, now + 1));
  return true;
}

std::shared_ptr<Session> Core::find(const std::string& sid) const {
  std::shared_lock lock(registry_mutex);
  auto it = sessions.find(sid);
  return it == sessions.end() ? nullptr : it->second;
}

// The user_of handler is copied under the lock and called outside it. A missing handler, or one
// that throws, gives an empty user, which add leaves out of the per-user bound.
std::string Core::user_of(const std::string& cookie_header) const {
  Hub::UserOf name;
  {
    std::shared_lock lock(handlers_mutex);
    name = user_of_cookie;
  }
  if (!name) return {};
  try {
    return name(cookie_header);
  } catch (const std::exception& e) {
    log_line("engineio: could not name a handshake's user: ", e.what());
    return {};
  }
}

// connection_lines.take decides whether this user still has console lines to spend; if not, the
// whole session is quiet and is only counted.
std::shared_ptr<Session> Core::open(TransportKind transport, const std::string& cookie_header,
                                    std::shared_ptr<WebSocketSink> ws) {
  handshakes.count();
  std::string user = user_of(cookie_header);
  const bool quiet = !connection_lines.take(user);
  if (quiet) quiet_connections.count();
  auto session = std::make_shared<Session>(weak_from_this(), random_id(), transport, cookie_header, std::move(user), quiet);
  if (ws) {
    session->attach_websocket(std::move(ws));
    // Queued first, written once the socket opens.
    session->send(make_packet(session->handshake_packet()));
  }
  // The session is registered before start, and any session it pushed out is closed only after add
  // has released the registry lock.
  auto oldest = add(session);
  session->start();
  if (oldest) oldest->close(kTooManyOfItsUser);
  return session;
}

// True when this event's line should be written: the session is not quiet and its user still has
// event lines left. Otherwise the event is only counted.
bool Core::note_event(const Session& session) {
  if (!session.quiet() && event_lines.take(session.user())) return true;
  quiet_events.count();
  return false;
}

// Sessions with an empty user are kept by sid but are not bounded per user. With a bound of 3, the
// fourth session of a user makes the list 4 long, so the front (oldest) one is removed and
// returned for the caller to close.
std::shared_ptr<Session> Core::add(const std::shared_ptr<Session>& session) {
  std::unique_lock lock(registry_mutex);
  sessions.emplace(session->sid(), session);
  if (session->user().empty()) return nullptr;
  auto& mine = by_user[session->user()];
  mine.push_back(session);
  if (mine.size() <= settings.max_sessions_per_user) return nullptr;
  auto oldest = std::move(mine.front());
  mine.pop_front();
  return oldest;
}

// Entries are removed only when they point at this very session, so a different session stored
// under the same key stays in place.
void Core::forget(const Session& session, const std::string& sio_sid) {
  std::unique_lock lock(registry_mutex);
  auto it = sessions.find(session.sid());
  if (it != sessions.end() && it->second.get() == &session) sessions.erase(it);
  if (auto mine = by_user.find(session.user()); mine != by_user.end()) {
    std::erase_if(mine->second, [&](const auto& s) { return s.get() == &session; });
    if (mine->second.empty()) by_user.erase(mine);
  }
  if (!sio_sid.empty()) {
    auto c = connected.find(sio_sid);
    if (c != connected.end() && c->second.get() == &session) connected.erase(c);
  }
}

// The targets are copied under the shared lock and sent to after it is released, so no send runs
// while the registry is locked.
void Core::broadcast(const Packet& packet) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::shared_lock lock(registry_mutex);
    targets.reserve(connected.size());
    for (const auto& [sid, session] : connected) targets.push_back(session);
  }
  for (const auto& session : targets) session->send(packet);
}

namespace {

// Runs the error handler for a failed handler; its answer is the acknowledgement.
std::optional<Json> report_failure(Core& core, const std::exception& error) {
  // With no error handler set, the failure is only logged, and an event's acknowledgement is then
  // empty.
  Hub::ErrorHandler handler;
  {
    std::shared_lock lock(core.handlers_mutex);
    handler = core.error_handler;
  }
  if (!handler) {
    log_line("socketio: handler failed: ", error.what());
    return std::nullopt;
  }
  try {
    return handler(error);
  } catch (const std::exception& e) {
    log_line("socketio: error handler failed: ", e.what());
  } catch (...) {
    log_line("socketio: error handler failed");
  }
  return std::nullopt;
}

// Runs a handler for `client`; a failure goes to the error handler, whose line is
// written whatever the client's share.
template <typename Fn>
std::optional<Json> run_guarded(Core& core, const SocketClient& client, Fn&& fn) {
  // Sets handling_quietly for the handler's duration and restores the previous value on the way
  // out, also when the handler throws.
  struct Quietly {
    bool before;
    explicit Quietly(bool quiet) : before(std::exchange(handling_quietly, quiet)) {}
    ~Quietly() { handling_quietly = before; }
  };
  // The scope ends before the catch blocks run, so report_failure runs with the quiet flag as it
  // was before.
  try {
    Quietly scope(client.quiet());
    return fn();
  } catch (const std::exception& e) {
    return report_failure(core, e);
  } catch (...) {
    return report_failure(core, std::runtime_error("unknown error"));
  }
}

void authorize(const std::shared_ptr<Core>& core, const std::shared_ptr<Session>& session, std::uint64_t generation) {
  Hub::Authorizer authorizer;
  Hub::ConnectHandler on_connect;
  {
    std::shared_lock lock(core->handlers_mutex);
    authorizer = core->authorizer;
    on_connect = core->connect_handler;
  }
  bool allowed = false;
  try {
    // With no authorizer set, every connect is refused.
    allowed = authorizer && authorizer(session->cookie_header());
  } catch (const std::exception& e) {
    log_line("socketio: authorisation failed: ", e.what());
  }
  if (!allowed) {
    session->refuse_connect(generation);
    if (!session->quiet()) log_line("socketio: connection refused on engine " + session->sid() + " (no valid session)");
    session->send(make_packet(encode_connect_error("/", "Not authorized")));
    return;
  }

  std::string sio_sid = random_id();
  // finish_connect returns false when this generation is no longer the one being authorised;
  // nothing is then sent or registered.
  if (!session->finish_connect(generation, sio_sid)) return;
  {
    // Checked under the registry lock: a close that already happened will not come
    // back to remove this entry.
    std::unique_lock lock(core->registry_mutex);
    if (session->closed()) return;
    core->connected.emplace(sio_sid, session);
  }
  // The connect packet goes out only after the sid is in connected, so a client that has been told
  // it is connected is already reached by broadcasts.
  session->send(make_packet(encode_connect(sio_sid)));
  SocketClient client(session, sio_sid, session->quiet());
  client.note("socketio: " + sio_sid + " connected on engine " + session->sid());

  if (on_connect) {
    run_guarded(*core, client, [&]() -> std::optional<Json> {
      on_connect(client);
      return std::nullopt;
    });  // a failed greeting is reported but the connection stays
  }
}

// The handler is looked up when the event is dispatched, not when it arrives, so a handler
// registered in between applies to it.
void dispatch_event(const std::shared_ptr<Core>& core, const std::shared_ptr<Session>& session,
                    const std::string& sio_sid, const std::string& event, const Json& data,
                    std::optional<std::uint64_t> ack_id, std::size_t bytes) {
  Hub::EventHandler handler;
  {
    std::shared_lock lock(core->handlers_mutex);
    auto it = core->event_handlers.find(event);
    if (it != core->event_handlers.end()) handler = it->second;
  }
  // The one console line of an event: its name and size, never its data.
  SocketClient client(session, sio_sid, !core->note_event(*session));
  client.note("socketio: " + sio_sid + " received event \"" + log_text(event, 64) + "\" (" + std::to_string(bytes) +
              " bytes)" + (handler ? "" : ", no handler"));
  if (!handler) return;
  auto answer = run_guarded(*core, client, [&] { return handler(client, data); });
  // An acknowledgement is sent whenever the client asked for one. It is empty when there is no
  // answer, including after a failure the error handler did not answer.
  if (ack_id) session->send(make_packet(answer ? encode_ack(*ack_id, *answer) : encode_empty_ack(*ack_id)));
}

}  // namespace

void Core::on_message(const std::shared_ptr<Session>& session, std::string_view text) {
  SioPacket packet;
  try {
    // A packet that cannot be decoded ends the whole engine session, not just this message.
    packet = decode_sio(text);
  } catch (const std::exception& e) {
    if (!session->quiet()) log_line("socketio: engine " + session->sid() + " sent a malformed packet (" + e.what() + ")");
    session->close("parse error");
    return;
  }
  auto self = shared_from_this();

  // Namespaces other than "/" are not served. A connect to one is answered with an error; every
  // other packet for one is dropped.
  if (packet.nsp != "/") {
    if (packet.type == SioType::connect) {
      if (note_event(*session))
        log_line("socketio: engine " + session->sid() + " asked for unknown namespace " + log_text(packet.nsp, 64));
      session->send(make_packet(encode_connect_error(packet.nsp, "Invalid namespace")));
    }
    return;
  }

  switch (packet.type) {
    case SioType::connect: {
      // Connects are numbered by generation, so a later authorisation result can be matched to the
      // connect that started it.
      std::uint64_t generation = session->begin_connect();
      if (generation == 0) return;  // already connected or being authorised
      // Authorisation reads the database: it runs on the executor, ahead of any
      // event of this connection.
      session->run_in_order([self, session, generation] { authorize(self, session, generation); });
      return;
    }
    case SioType::disconnect: {
      // An empty sid means there was no connection to end, so nothing is removed and no disconnect
      // handler runs.
      std::string sio_sid = session->sio_disconnect();
      if (sio_sid.empty()) return;
      {
        std::unique_lock lock(registry_mutex);
        connected.erase(sio_sid);
      }
      on_closed_socket(session, sio_sid, "client namespace disconnect");
      session->await_connect();  // it can receive nothing until it connects again
      return;
    }
    case SioType::event: {
      auto now = session->sio();
      std::string event = packet.data[0].get<std::string>();
      // Events that arrive before any connect are dropped; events that arrive during authorisation
      // are queued and checked when they run.
      if (now.state == Session::SioState::idle) {
        if (note_event(*session))
          log_line("socketio: engine " + session->sid() + " sent event \"" + log_text(event, 64) +
                   "\" without a connection; ignored");
        return;
      }
      Json data = packet.data.size() > 1 ? std::move(packet.data[1]) : Json();
      bool was_connected = now.state == Session::SioState::connected;
      auto ack_id = packet.id;
      const std::size_t bytes = text.size();
      // A client whose events pile up faster than they are handled is dropped
      // (inside run_event_in_order) rather than queued without end.
      session->run_event_in_order([self, session, was_connected, now, event = std::move(event),
                                   data = std::move(data), ack_id, bytes] {
        // An event sent while the connection was still being authorised counts
        // only if that authorisation succeeded.
        std::string sio_sid = now.sio_sid;
        // For an event sent while the connect was being authorised, both the state and the
        // generation must still match when it runs. An event from a refused connect, or from a
        // connect replaced before it ran, is dropped.
        if (!was_connected) {
          auto later = session->sio();
          if (later.state != Session::SioState::connected || later.generation != now.generation) return;
          sio_sid = later.sio_sid;
        }
        dispatch_event(self, session, sio_sid, event, data, ack_id, bytes);
      }, bytes);
      return;
    }
    default:
      // The hub never asks clients for acknowledgements; nothing else is expected.
      return;
  }
}

void Core::on_closed(const std::shared_ptr<Session>& session, const std::string& sio_sid, const std::string& reason) {
  forget(*session, sio_sid);
  if (!sio_sid.empty()) on_closed_socket(session, sio_sid, reason);
}

void Core::on_closed_socket(const std::shared_ptr<Session>& session, const std::string& sio_sid,
                            const std::string& reason) {
  // The close of a connection past its user's bound is counted with its engine's.
  if (!session->quiet() && reason != kTooManyOfItsUser)
    log_line("socketio: " + sio_sid + " disconnected (" + reason + ")");
  auto self = shared_from_this();
  // Queued in order with the session's events, so the disconnect handler runs after every event
  // handler queued before it.
  session->run_in_order([self, session, sio_sid] {
    Hub::ConnectHandler handler;
    {
      std::shared_lock lock(self->handlers_mutex);
      handler = self->disconnect_handler;
    }
    if (!handler) return;
    SocketClient client(session, sio_sid, session->quiet());
    run_guarded(*self, client, [&]() -> std::optional<Json> {
      handler(client);
      return std::nullopt;
    });
  });
}

// ---- Hub ----------------------------------------------------------------------

struct Hub::Impl {
  std::shared_ptr<Core> core;
};

// Without an executor neither authorisation nor handlers could run, so construction fails at once.
Hub::Hub(HubSettings settings, Executor executor) : impl_(std::make_unique<Impl>()) {
  if (!executor) throw std::invalid_argument("the hub needs an executor");
  impl_->core = std::make_shared<Core>(settings, std::move(executor));
}

// The destructor closes every session, the same as an explicit shutdown; calling both is harmless.
Hub::~Hub() { shutdown(); }

// Each setter replaces its handler under the exclusive lock. Calls already running keep the copy
// they took, and later calls see the new one.
void Hub::set_authorizer(Authorizer a) {
  std::unique_lock lock(impl_->core->handlers_mutex);
  impl_->core->authorizer = std::move(a);
}

void Hub::set_user_of(UserOf u) {
  std::unique_lock lock(impl_->core->handlers_mutex);
  impl_->core->user_of_cookie = std::move(u);
}

void Hub::on_connect(ConnectHandler h) {
  std::unique_lock lock(impl_->core->handlers_mutex);
  impl_->core->connect_handler = std::move(h);
}

void Hub::on_disconnect(ConnectHandler h) {
  std::unique_lock lock(impl_->core->handlers_mutex);
  impl_->core->disconnect_handler = std::move(h);
}

void Hub::on(const std::string& event, EventHandler h) {
  std::unique_lock lock(impl_->core->handlers_mutex);
  impl_->core->event_handlers[event] = std::move(h);
}

void Hub::on_error(ErrorHandler h) {
  std::unique_lock lock(impl_->core->handlers_mutex);
  impl_->core->error_handler = std::move(h);
}

void Hub::emit(const std::string& event, const Json& data) {
  auto& core = *impl_->core;
  Packet packet = make_packet(encode_event(event, data));
  // Inside a handler of a quiet client, its broadcasts are not logged either.
  if (!handling_quietly)
    log_line("socketio: emitting event \"" + log_text(event, 64) + "\" to all (" + std::to_string(packet->size()) +
             " bytes)");
  core.broadcast(packet);
}

// This counts Socket.IO connections, not engine sessions that are still waiting for a connect.
std::size_t Hub::client_count() const {
  std::shared_lock lock(impl_->core->registry_mutex);
  return impl_->core->connected.size();
}

std::size_t Hub::max_payload() const { return impl_->core->settings.max_payload; }

void Hub::handle_http(const TransportRequest& req, ReplyFn reply) {
  auto& core = impl_->core;
  Headers headers = cors_headers(req);
  auto fail = [&](int status, EioError code) {
    reply(TransportReply{status, "application/json", eio_error_body(code), headers});
  };

  // Preflight requests are answered before the shutdown and origin checks. Allow-Methods and
  // Allow-Headers are added only when CORS headers were granted.
  if (req.method == "OPTIONS") {
    TransportReply r{204, "text/plain; charset=UTF-8", "", headers};
    if (!headers.empty()) {
      r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
      r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    }
    reply(std::move(r));
    return;
  }
  if (core->stopped) {
    reply(TransportReply{503, "text/plain; charset=UTF-8", "shutting down", headers});
    return;
  }
  // A page of another origin may carry the user's cookie (another port is the same
  // site): neither its handshake nor its packets are taken.
  if (foreign(req)) {
    refusals().count();
    return fail(403, EioError::forbidden);
  }

  auto query = parse_query(req.query_string);
  // Only Engine.IO protocol 4 is served; a WebSocket transport here is refused because it only
  // arrives as an upgrade.
  if (value_or_empty(query, "EIO") != "4") return fail(400, EioError::unsupported_protocol_version);
  std::string transport = value_or_empty(query, "transport");
  if (transport == "websocket") return fail(400, EioError::bad_request);  // only as an upgrade
  if (transport != "polling") return fail(400, EioError::unknown_transport);

  std::string sid = value_or_empty(query, "sid");
  if (sid.empty()) {
    // A new session is opened only by a GET. The reply is moved into the callback, which may run
    // later on the executor.
    if (req.method != "GET") return fail(400, EioError::bad_handshake_method);
    authorize_handshake(core, req.cookie_header, true,
                        [core, cookie = req.cookie_header, headers, reply = std::move(reply)](int status) mutable {
                          // The hub may stop, or other sessions may take the last waiting slot,
                          // while the cookie is being checked, so both are checked again before
                          // the session opens.
                          if (status == 0 && core->stopped) status = 503;
                          if (status == 0 && !core->reserve_unconnected()) {
                            refusals().count();
                            status = 503;
                          }
                          if (status != 0) return reply(refusal(status, std::move(headers)));
                          std::string open = core->open(TransportKind::polling, cookie)->handshake_packet();
                          reply(TransportReply{200, "text/plain; charset=UTF-8", std::move(open), std::move(headers)});
                        });
    return;
  }

  auto session = core->find(sid);
  if (!session) return fail(400, EioError::unknown_sid);
  if (req.method == "GET") {
    session->poll(std::move(reply), std::move(headers));
  } else if (req.method == "POST") {
    // A body over max_payload closes the session; one that accept_input refuses is only answered
    // with 413, and the session goes on.
    if (req.body.size() > core->settings.max_payload) {
      reply(TransportReply{413, "text/plain; charset=UTF-8", "Payload Too Large", headers});
      session->close("payload too large");
      return;
    }
    if (!session->accept_input(req.body.size())) {
      reply(TransportReply{413, "text/plain; charset=UTF-8", "Payload Too Large", headers});
      return;
    }
    session->receive_payload(req.body);
    reply(TransportReply{200, "text/html", "ok", std::move(headers)});
  } else {
    fail(400, EioError::bad_request);
  }
}

// This runs before the upgrade and checks the same things accept_websocket will. Only a request
// with no sid counts against the waiting bound here.
void Hub::authorize_websocket(const TransportRequest& req, std::function<void(int status)> done) {
  auto core = impl_->core;
  if (core->stopped) return done(503);
  if (foreign(req)) {
    refusals().count();
    return done(403);
  }
  auto query = parse_query(req.query_string);
  if (value_or_empty(query, "EIO") != "4" || value_or_empty(query, "transport") != "websocket") return done(400);
  // Without a sid the upgrade opens a session of its own; with one it joins a polling one.
  authorize_handshake(core, req.cookie_header, value_or_empty(query, "sid").empty(), std::move(done));
}

std::shared_ptr<WebSocketPeer> Hub::accept_websocket(const TransportRequest& req, std::shared_ptr<WebSocketSink> sink) {
  auto& core = impl_->core;
  if (core->stopped || !sink || foreign(req)) return nullptr;
  auto query = parse_query(req.query_string);
  if (value_or_empty(query, "EIO") != "4" || value_or_empty(query, "transport") != "websocket") return nullptr;

  const WebSocketSink* identity = sink.get();
  std::string sid = value_or_empty(query, "sid");
  if (sid.empty()) {
    // The slot is reserved here because the authorisation only checked the bound and did not take
    // a slot.
    if (!core->reserve_unconnected()) {
      refusals().count();
      return nullptr;
    }
    return std::make_shared<Peer>(core->open(TransportKind::websocket, req.cookie_header, std::move(sink)), identity);
  }

  auto session = core->find(sid);
  // A sid that is unknown, or whose session will not start a probe with this sink, refuses the
  // upgrade; a null result means refused.
  if (!session || !session->begin_probe(std::move(sink))) {
    refusals().count();
    return nullptr;
  }
  return std::make_shared<Peer>(session, identity);
}

void Hub::shutdown() {
  if (!impl_ || !impl_->core) return;
  auto& core = impl_->core;
  // exchange makes shutdown run once, whether it is called directly or by the destructor. stopped
  // also makes new requests get 503 from this point on.
  if (core->stopped.exchange(true)) return;
  core->scheduler.stop();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock lock(core->registry_mutex);
    for (const auto& [sid, session] : core->sessions) all.push_back(session);
  }
  // Sessions are closed after the registry lock is released, so nothing a close does runs while
  // that lock is held.
  for (const auto& session : all) session->close("server shutdown");
}

}  // namespace pos::realtime
