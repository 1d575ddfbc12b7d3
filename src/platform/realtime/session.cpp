// The Engine.IO side of a connection: handshake, polling and WebSocket transports,
// the upgrade from one to the other, the output queue and the ping cycle.
#include "platform/realtime/session.hpp"

#include "platform/util/log.hpp"
#include "platform/util/memory.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace pos::realtime {

namespace {

Packet make_packet(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Each packet adds one to the reserved size for a separator, but separators go only between
// packets, so "2" and "6" become "2\x1e6".
std::string join(const std::vector<Packet>& packets) {
  std::size_t size = packets.size();
  for (const auto& p : packets) size += p->size();
  std::string body;
  body.reserve(size);
  for (const auto& p : packets) {
    if (!body.empty()) body.push_back(payload_separator);
    body += *p;
  }
  return body;
}

TransportReply text_reply(std::string body, Headers headers) {
  TransportReply r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

}  // namespace

// Fifteen random bytes give twenty id characters. Each group of three bytes is 24 bits, read as
// four 6-bit indexes into the 64-character URL-safe alphabet. getrandom may fill fewer bytes than
// asked or be interrupted, so it is called until all fifteen are filled; any other failure throws.
std::string random_id() {
  unsigned char bytes[15];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  id.reserve(20);
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) id.push_back(alphabet[(v >> shift) & 63]);
  }
  return id;
}

Session::Session(std::weak_ptr<Core> core, std::string sid, TransportKind transport, std::string cookie_header,
                 std::string user, bool quiet)
    : core_(std::move(core)),
      sid_(std::move(sid)),
      cookie_header_(std::move(cookie_header)),
      user_(std::move(user)),
      quiet_(quiet),
      transport_(transport) {}

// The OPEN packet offers "websocket" as an upgrade only to a polling session, because a WebSocket
// session has nothing to upgrade to. Without the core the settings are gone and a bare "0{}" is
// returned.
std::string Session::handshake_packet() const {
  auto core = core_.lock();
  if (!core) return "0{}";
  const auto& s = core->settings;
  Json upgrades = Json::array();
  if (transport_ == TransportKind::polling) upgrades.push_back("websocket");
  Json open{{"sid", sid_},
            {"upgrades", upgrades},
            {"pingInterval", s.ping_interval_ms},
            {"pingTimeout", s.ping_timeout_ms},
            {"maxPayload", s.max_payload}};
  return "0" + dump_json(open);
}

// Timers hold only a weak pointer, so a pending timer never keeps a session alive, and a session
// already freed makes the task do nothing.
Scheduler::TaskId Session::after(Core& core, long long ms, void (Session::*fn)()) {
  std::weak_ptr<Session> weak = weak_from_this();
  return core.scheduler.after(std::chrono::milliseconds(ms), [weak, fn] {
    if (auto s = weak.lock()) ((*s).*fn)();
  });
}

// Arms the connect deadline, the poll watch (polling sessions only) and the first ping. The timers
// are scheduled before the mutex is taken, and only their ids are stored under it.
void Session::start() {
  auto core = core_.lock();
  if (!core) return;
  auto deadline = after(*core, core->settings.connect_timeout_ms, &Session::connect_deadline);
  Scheduler::TaskId watch = 0;
  if (transport_ == TransportKind::polling) watch = after(*core, core->settings.poll_timeout_ms, &Session::watch_polls);
  {
    std::lock_guard lock(mutex_);
    connect_deadline_ = deadline;
    poll_watch_ = watch;
  }
  schedule_ping();
}

// Restarts the connect deadline, for example after the client left the namespace. The new timer is
// armed before the lock. If the session closed meanwhile, close has already cancelled the ids it
// found, so the new timer is cancelled here instead of stored.
void Session::await_connect() {
  auto core = core_.lock();
  if (!core) return;
  auto deadline = after(*core, core->settings.connect_timeout_ms, &Session::connect_deadline);
  std::lock_guard lock(mutex_);
  if (closed_) {
    core->scheduler.cancel(deadline);
    return;
  }
  core->scheduler.cancel(connect_deadline_);
  connect_deadline_ = deadline;
}

bool Session::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- polling ----------------------------------------------------------------

void Session::poll(ReplyFn reply, Headers headers) {
  std::vector<Packet> packets;
  // The outcome is chosen under the lock and the reply is made after it, since a reply may run
  // server code.
  enum { hold, deliver, noop, gone, wrong_transport, overlap } outcome = hold;
  {
    std::lock_guard lock(mutex_);
    // Set for every poll, refused ones too, so watch_polls counts any request as a sign of life.
    poll_seen_ = Scheduler::Clock::now();
    if (closed_) {
      outcome = gone;
    } else if (transport_ != TransportKind::polling) {
      outcome = wrong_transport;
    } else if (held_poll_) {
      outcome = overlap;
    } else if (!out_.empty()) {
      packets.assign(out_.begin(), out_.end());
      out_.clear();
      out_bytes_ = 0;
      outcome = deliver;
    } else if (upgrading_) {
      // The client is pausing polling to switch to its WebSocket: let the poll go.
      outcome = noop;
    } else {
      // Nothing to send yet: the poll waits until send, close, an upgrade step or watch_polls
      // answers it.
      held_poll_ = std::move(reply);
      held_headers_ = std::move(headers);
      return;
    }
  }
  switch (outcome) {
    case deliver: reply(text_reply(join(packets), std::move(headers))); break;
    case noop: reply(text_reply("6", std::move(headers))); break;
    case gone: reply(text_reply("1", std::move(headers))); break;
    case wrong_transport:
      reply(TransportReply{400, "application/json", eio_error_body(EioError::bad_request), std::move(headers)});
      break;
    case overlap:
      // Two polls at once never come from a working client.
      reply(TransportReply{400, "application/json", eio_error_body(EioError::bad_request), std::move(headers)});
      // The second poll gets 400, and close answers the held one with "1".
      close("overlapping polls");
      break;
    case hold: break;
  }
}

void Session::receive_payload(std::string_view payload) {
  for (std::string_view packet : split_payload(payload)) {
    // Stops at the first packet that closed the session, so the rest of the payload is dropped.
    if (closed()) return;
    receive_packet(packet);
  }
}

// Answers a held poll with one packet such as the noop "6". With no poll held it does nothing.
void Session::answer_held_poll(const char* packet) {
  ReplyFn reply;
  Headers headers;
  {
    std::lock_guard lock(mutex_);
    if (!held_poll_) return;
    reply = std::move(held_poll_);
    held_poll_ = nullptr;
    headers = std::move(held_headers_);
    poll_seen_ = Scheduler::Clock::now();
  }
  reply(text_reply(packet, std::move(headers)));
}

// ---- WebSocket --------------------------------------------------------------

void Session::attach_websocket(std::shared_ptr<WebSocketSink> sink) {
  std::lock_guard lock(mutex_);
  ws_ = std::move(sink);
}

void Session::websocket_opened(const WebSocketSink* sink) {
  {
    std::lock_guard lock(mutex_);
    // Acts once, and only for the current sink. It starts the writer if output was queued before
    // the socket could send.
    if (closed_ || sink != ws_.get() || ws_open_) return;
    ws_open_ = true;
    if (ws_writing_ || out_.empty()) return;
    ws_writing_ = true;
  }
  write_next();
}

bool Session::begin_probe(std::shared_ptr<WebSocketSink> sink) {
  std::lock_guard lock(mutex_);
  // Allows one probe at a time, and only while the session is open and still polling.
  if (closed_ || transport_ != TransportKind::polling || probe_) return false;
  probe_ = std::move(sink);
  return true;
}

void Session::receive_frame(const WebSocketSink* sink, std::string_view frame) {
  std::shared_ptr<WebSocketSink> probe;
  bool main = false;
  auto core = core_.lock();
  // The size bound is checked first, on probe and main sockets alike. Then comes the input budget
  // of a session not yet connected.
  if (core && frame.size() > core->settings.max_payload) {
    close("payload too large");
    return;
  }
  if (!accept_input(frame.size())) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (probe_ && sink == probe_.get())
      probe = probe_;
    else
      main = transport_ == TransportKind::websocket && sink == ws_.get();
  }
  if (main) {
    receive_packet(frame);
    return;
  }
  if (!probe) return;  // a socket this connection no longer uses

  // First probe step: the client's "2probe" is answered with "3probe" on the probe socket, and any
  // held poll is released with a noop so the client can pause polling.
  if (frame == "2probe") {
    probe->send_text(make_packet("3probe"), [](bool) {});
    {
      std::lock_guard lock(mutex_);
      upgrading_ = true;
    }
    answer_held_poll("6");
  } else if (frame == "5") {
    bool write = false;
    {
      std::lock_guard lock(mutex_);
      if (!upgrading_ || probe_ != probe) return;
      transport_ = TransportKind::websocket;
      ws_ = std::move(probe_);
      probe_.reset();
      upgrading_ = false;
      ws_open_ = true;
      if (!ws_writing_ && !out_.empty()) write = ws_writing_ = true;
    }
    if (!quiet_) log_line("engineio: " + sid_ + " upgraded to websocket");
    answer_held_poll("6");
    if (write) write_next();
  }
  // Anything else on a probing socket is ignored until the upgrade completes.
}

void Session::websocket_closed(const WebSocketSink* sink) {
  bool main = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (probe_ && sink == probe_.get()) {
      probe_.reset();
      upgrading_ = false;  // the upgrade is abandoned; polling carries on
      return;
    }
    // A socket that is not, or not yet, the session's transport can close without ending the
    // session.
    main = sink == ws_.get() && transport_ == TransportKind::websocket;
  }
  if (main) close("transport close");
}

// Writes queued packets over the WebSocket one at a time. ws_writing_ marks that a writer is
// active, so send and websocket_opened start one only when none is running.
void Session::write_next() {
  std::weak_ptr<Session> weak = weak_from_this();
  for (;;) {
    Packet packet;
    std::shared_ptr<WebSocketSink> sink;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || out_.empty() || !ws_) {
        ws_writing_ = false;
        return;
      }
      packet = std::move(out_.front());
      out_.pop_front();
      out_bytes_ -= packet->size();
      sink = ws_;
    }
    // A sink may report the write before send_text returns; then this loop goes on
    // instead of recursing once per queued frame.
    enum : int { in_call, returned, done_in_call };
    struct Write {
      std::atomic<int> state{in_call};
      std::atomic<bool> ok{false};
    };
    // Example: if send_text reports success before it returns, the callback moves state from
    // in_call to done_in_call, and the loop sends the next packet. If send_text returns first,
    // state becomes returned and the later callback carries on through written.
    auto write = std::make_shared<Write>();
    sink->send_text(std::move(packet), [weak, write](bool ok) {
      write->ok = ok;
      int expected = in_call;
      if (write->state.compare_exchange_strong(expected, done_in_call)) return;
      if (auto s = weak.lock()) s->written(ok);
    });
    int expected = in_call;
    if (write->state.compare_exchange_strong(expected, returned)) return;  // completes later
    if (!write->ok) {
      close("transport error");
      return;
    }
  }
}

void Session::written(bool ok) {
  if (!ok) {
    close("transport error");
    return;
  }
  write_next();
}

// ---- packets ----------------------------------------------------------------

void Session::send(Packet packet) {
  ReplyFn reply;
  Headers headers;
  std::vector<Packet> deliver;
  bool overflow = false;
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    auto core = core_.lock();
    if (!core) return;
    const auto& limits = core->settings;
    out_.push_back(packet);
    out_bytes_ += packet->size();
    // Example with the defaults: before its Socket.IO connection a session may queue 16 packets,
    // and the 17th closes it; once connected the bound is 1000 packets. The byte bound of 4 MiB
    // applies in both states.
    std::size_t most = sio_state_ == SioState::connected ? limits.max_queued_packets : limits.max_unconnected_packets;
    if (out_.size() > most || out_bytes_ > limits.max_queued_bytes) {
      overflow = true;
    } else if (transport_ == TransportKind::polling && held_poll_) {
      // The poll and the packets are taken together, so a held poll never waits
      // beside queued output.
      reply = std::move(held_poll_);
      held_poll_ = nullptr;
      headers = std::move(held_headers_);
      deliver.assign(out_.begin(), out_.end());
      out_.clear();
      poll_seen_ = Scheduler::Clock::now();
    } else if (transport_ == TransportKind::websocket && ws_open_ && !ws_writing_) {
      write = ws_writing_ = true;
    }
  }
  if (overflow) {
    // drop makes close abort the socket, since a client that does not read would never finish a
    // graceful close.
    close("output queue full", true);
  } else if (reply) {
    reply(text_reply(join(deliver), std::move(headers)));
  } else if (write) {
    write_next();
  }
}

void Session::receive_packet(std::string_view text) {
  auto packet = decode_eio(text);
  if (!packet) {
    close("parse error");
    return;
  }
  switch (packet->type) {
    case EioType::pong: {
      {
        std::lock_guard lock(mutex_);
        // A pong nobody asked for is ignored. An expected one cancels the deadline and arms the
        // next ping, so each ping comes one interval after the previous pong.
        if (!awaiting_pong_) return;
        awaiting_pong_ = false;
        if (auto core = core_.lock()) core->scheduler.cancel(pong_deadline_);
      }
      schedule_ping();
      return;
    }
    case EioType::message:
      if (auto core = core_.lock()) core->on_message(shared_from_this(), packet->data);
      return;
    case EioType::close:
      close("client close");
      return;
    case EioType::noop:
    case EioType::ping:     // clients of this revision do not ping
    case EioType::upgrade:  // only meaningful on a probing socket
      return;
    // A client never sends OPEN, so one is treated like an unparsable packet.
    case EioType::open:
      close("parse error");
      return;
  }
}

// Runs once. Everything the session holds is taken out under the lock. Then, outside the lock
// because these steps call out of the session, timers are cancelled, the held poll is answered
// with CLOSE, sockets are closed or aborted (drop) and the core is told.
void Session::close(const std::string& reason, bool drop) {
  ReplyFn held;
  Headers headers;
  std::shared_ptr<WebSocketSink> ws, probe;
  std::string sio_sid;
  Scheduler::TaskId timers[4];
  std::deque<Packet> out;
  std::deque<Task> events;
  std::size_t freed = 0;
  bool was_unconnected = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    held = std::move(held_poll_);
    held_poll_ = nullptr;
    headers = std::move(held_headers_);
    ws = std::move(ws_);
    probe = std::move(probe_);
    out.swap(out_);
    freed = out_bytes_ + pending_bytes_;
    out_bytes_ = 0;
    // Events not handled yet go with the connection; its authorisation and
    // disconnect still run.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->event) {
        events.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    pending_events_ = pending_bytes_ = 0;
    // The core gets the Socket.IO sid only for a session that was connected, and an empty string
    // otherwise.
    if (sio_state_ == SioState::connected) sio_sid = sio_sid_;
    sio_state_ = SioState::idle;
    // A session still counted among those waiting for their first connection leaves that count
    // here, and only once.
    was_unconnected = std::exchange(unconnected_, false);
    timers[0] = ping_task_;
    timers[1] = pong_deadline_;
    timers[2] = connect_deadline_;
    timers[3] = poll_watch_;
  }
  auto core = core_.lock();
  if (core) {
    for (auto id : timers) core->scheduler.cancel(id);
    if (was_unconnected) --core->unconnected;
  }
  // A user opening connections past its bound closes one each time: counted.
  if (reason == kTooManyOfItsUser) {
    if (core) core->closed_for_newer.count();
  } else if (!quiet_) {
    log_line("engineio: " + sid_ + " closed (" + reason + ")");
  }
  if (held) held(text_reply("1", std::move(headers)));
  if (ws) drop ? ws->abort() : ws->close();
  if (probe) drop ? probe->abort() : probe->close();
  if (core) core->on_closed(shared_from_this(), sio_sid, reason);
  // Queued output and dropped events are destroyed here, after the callbacks. release_free_memory
  // runs only when at least kReleaseThreshold bytes were freed.
  out.clear();
  events.clear();
  if (freed >= kReleaseThreshold) release_free_memory();
}

// Counts input only until the Socket.IO connection is accepted. The total over all frames, not
// each frame, is held to max_unconnected_input (16 KiB by default), and going past it drops the
// session.
bool Session::accept_input(std::size_t bytes) {
  std::size_t most = 0;
  if (auto core = core_.lock()) most = core->settings.max_unconnected_input;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (sio_state_ == SioState::connected) return true;
    unconnected_input_ += bytes;
    if (unconnected_input_ <= most) return true;
  }
  close("too much input before connecting", true);
  return false;
}

// ---- timers -----------------------------------------------------------------

void Session::schedule_ping() {
  auto core = core_.lock();
  if (!core) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  std::weak_ptr<Session> weak = weak_from_this();
  ping_task_ = core->scheduler.after(std::chrono::milliseconds(core->settings.ping_interval_ms), [weak] {
    if (auto s = weak.lock()) s->send_ping();
  });
}

void Session::send_ping() {
  auto core = core_.lock();
  if (!core) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The pong deadline and awaiting_pong_ are set before the ping is queued, so even a quick pong
    // finds both in place.
    awaiting_pong_ = true;
    std::weak_ptr<Session> weak = weak_from_this();
    pong_deadline_ = core->scheduler.after(std::chrono::milliseconds(core->settings.ping_timeout_ms), [weak] {
      if (auto s = weak.lock()) s->ping_timed_out();
    });
  }
  send(make_packet("2"));
}

void Session::ping_timed_out() {
  {
    std::lock_guard lock(mutex_);
    // A pong may have arrived after this task started, and cancel does not stop a running task, so
    // the flag is checked again.
    if (closed_ || !awaiting_pong_) return;
  }
  close("ping timeout", true);
}

void Session::connect_deadline() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || sio_state_ == SioState::connected) return;
  }
  close("no Socket.IO connection in time");
}

void Session::watch_polls() {
  auto core = core_.lock();
  if (!core) return;
  const auto timeout = std::chrono::milliseconds(core->settings.poll_timeout_ms);
  enum { watch, release, gone } outcome = watch;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || transport_ != TransportKind::polling) return;
    // Example with poll_timeout_ms 25000: the watch runs every 12.5 s. A held poll is answered
    // with a noop once it has waited 25 s or more, and a client that stopped polling is closed 25
    // to 37.5 s after its last poll. During an upgrade, missing polls are expected and do not
    // close the session.
    const bool quiet = Scheduler::Clock::now() - poll_seen_ >= timeout;
    if (held_poll_) {
      if (quiet) outcome = release;  // the client polls again, or is found gone next time
    } else if (quiet && !upgrading_) {
      outcome = gone;
    }
    if (outcome != gone) poll_watch_ = after(*core, core->settings.poll_timeout_ms / 2, &Session::watch_polls);
  }
  if (outcome == release) answer_held_poll("6");
  if (outcome == gone) close("polling stopped");
}

// ---- Socket.IO state ----------------------------------------------------------

Session::SioView Session::sio() const {
  std::lock_guard lock(mutex_);
  return SioView{sio_state_, sio_sid_, sio_generation_};
}

// Moves the state from idle to authorizing and returns the new generation. It returns 0 when a
// connect is under way or done, or the session is closed. The generation ties the later
// finish_connect or refuse_connect to this attempt.
std::uint64_t Session::begin_connect() {
  std::lock_guard lock(mutex_);
  if (closed_ || sio_state_ != SioState::idle) return 0;
  sio_state_ = SioState::authorizing;
  return ++sio_generation_;
}

bool Session::finish_connect(std::uint64_t generation, const std::string& sio_sid) {
  bool was_unconnected = false;
  {
    std::lock_guard lock(mutex_);
    // A disconnect or close while the authorizer ran on the executor changed the generation or the
    // state, so a late result is dropped.
    if (closed_ || generation != sio_generation_ || sio_state_ != SioState::authorizing) return false;
    sio_state_ = SioState::connected;
    sio_sid_ = sio_sid;
    was_unconnected = std::exchange(unconnected_, false);
  }
  if (auto core = core_.lock(); core && was_unconnected) --core->unconnected;
  return true;
}

void Session::refuse_connect(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation == sio_generation_ && sio_state_ == SioState::authorizing) sio_state_ = SioState::idle;
}

std::string Session::sio_disconnect() {
  std::lock_guard lock(mutex_);
  std::string sid;
  if (sio_state_ == SioState::connected) sid = sio_sid_;
  if (sio_state_ != SioState::idle) ++sio_generation_;  // also drops a pending authorisation
  sio_state_ = SioState::idle;
  return sid;
}

// ---- ordered tasks ----------------------------------------------------------

void Session::run_in_order(std::function<void()> task) { queue_task(std::move(task), 0, false); }

// Example with the defaults: 100 events may wait. The 101st, or one that takes the waiting bytes
// past 2 MiB, closes the session with a drop instead of being queued.
bool Session::run_event_in_order(std::function<void()> task, std::size_t bytes) {
  auto core = core_.lock();
  if (!core) return false;
  bool flood = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    flood = pending_events_ + 1 > core->settings.max_pending_events ||
            pending_bytes_ + bytes > core->settings.max_pending_bytes;
  }
  if (flood) {
    close("input queue full", true);
    return false;
  }
  queue_task(std::move(task), bytes, true);
  return true;
}

// Only one executor job per session exists at a time: whoever finds task_running_ clear sets it,
// and that job pulls tasks in order, which keeps a connection's handlers sequential. If the
// executor throws, every queued task is dropped and the flag is cleared, so a later task can start
// a new job.
void Session::queue_task(std::function<void()> task, std::size_t bytes, bool event) {
  auto core = core_.lock();
  if (!core) return;
  {
    std::lock_guard lock(mutex_);
    if (event) {
      ++pending_events_;
      pending_bytes_ += bytes;
    }
    tasks_.push_back(Task{std::move(task), bytes, event});
    if (task_running_) return;
    task_running_ = true;
  }
  try {
    core->executor([self = shared_from_this(), core] { self->run_one_task(); });
  } catch (const std::exception& e) {
    log_line("socketio: could not queue a handler: ", e.what());
    std::lock_guard lock(mutex_);
    tasks_.clear();
    pending_events_ = pending_bytes_ = 0;
    task_running_ = false;
  }
}

// Takes one task and runs it outside the lock, catching every exception so a failing handler does
// not stop the rest. It then queues itself again if more tasks are waiting.
void Session::run_one_task() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) {
      task_running_ = false;
      return;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
    if (task.event) {
      --pending_events_;
      pending_bytes_ -= task.bytes;
    }
  }
  try {
    task.run();
  } catch (const std::exception& e) {
    log_line("socketio: task failed: ", e.what());
  } catch (...) {
    log_line("socketio: task failed");
  }
  auto core = core_.lock();
  {
    std::lock_guard lock(mutex_);
    // The flag is cleared under the same lock as the empty check, so a task queued just after
    // still finds it clear and starts a new job.
    if (tasks_.empty() || !core) {
      task_running_ = false;
      tasks_.clear();
      pending_events_ = pending_bytes_ = 0;
      return;
    }
  }
  // One task per executor job, so a busy connection does not hold a worker.
  try {
    core->executor([self = shared_from_this(), core] { self->run_one_task(); });
  } catch (const std::exception& e) {
    log_line("socketio: could not queue a handler: ", e.what());
    std::lock_guard lock(mutex_);
    tasks_.clear();
    pending_events_ = pending_bytes_ = 0;
    task_running_ = false;
  }
}

}  // namespace pos::realtime
