// The listener: its set-up, the accepting of connections, the seats' verdicts carried
// out, and the hand-over of requests to the application and the real-time hub. One of
// the two translation units that include RESTinio (with connection.cpp).
#include "platform/http/server.hpp"

#include "platform/http/admission.hpp"
#include "platform/http/answer_spool.hpp"
#include "platform/http/connection.hpp"
#include "platform/realtime/hub.hpp"
#include "platform/realtime/websocket_frame.hpp"
#include "platform/util/log.hpp"
#include "platform/util/memory.hpp"

#include <restinio/all.hpp>
#include <restinio/utils/base64.hpp>
#include <restinio/utils/sha1.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>

namespace pos::http {

namespace {

// ---- connections --------------------------------------------------------------

// The open connections (`admission::Seats`): all of them stay below the open-file
// limit, one address never holds more than its share, and a new connection when all
// are taken closes one that does nothing. Set by Server::run; outlives every
// connection (some end after the server object).
admission::Seats g_seats;

// Raises the soft open-file limit to the hard one; gives the limit now in force.
std::size_t raise_open_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(rl.rlim_cur);
}

// RESTinio's limit on one write, which would cut a long answer to a steady reader.
// Far past any answer: at the slowest pace a reader keeps, a day is gigabytes.
constexpr std::chrono::hours kLongestAnswerWrite{24};

// Connections may take the open files but a quarter (at least 64), which the
// database pool, files being read or written and the hub keep for themselves.
std::size_t connection_bound(std::size_t configured, std::size_t open_files) {
  const std::size_t reserve = std::max<std::size_t>(64, open_files / 4);
  return std::max<std::size_t>(1, std::min(configured, open_files > reserve ? open_files - reserve : 1));
}

using traits_t = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                    restinio::details::autodetect_request_handler_type, restinio::default_strand_t,
                                    GuardedSocket>;
using request_handle = restinio::generic_request_handle_t<restinio::no_extra_data_factory_t::data_t>;
using connection_t = restinio::impl::connection_t<traits_t>;
using connection_factory_t = restinio::impl::connection_factory_t<traits_t>;
// Connections are counted by `g_seats`; RESTinio's own count is the no-op one.
using lifetime_monitor_t = restinio::connection_count_limit_types<traits_t>::lifetime_monitor_t;

// `bodyless_length`: the length a 304 stands for (its 200's), sent without a body;
// `written`: called when the answer has been written or never will be; `spooled`: the
// body waiting in the spool, sent instead of `body`; `shared`: a body other answers
// send too (a static file's bytes), sent instead of `body` from that one string.
void send_response(const request_handle& req, int status, const std::string& content_type,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::string body,
                   bool close = false, std::optional<std::size_t> bodyless_length = std::nullopt,
                   const std::function<void()>& written = {}, std::shared_ptr<const SpooledBody> spooled = {},
                   std::shared_ptr<const std::string> shared = {}) {
  // RESTinio calls it when the write ends, fails, or its write group is dropped unwritten.
  auto after_write = written ? restinio::write_status_cb_t([written](const asio::error_code&) { written(); })
                             : restinio::write_status_cb_t{};
  auto start = [&](auto output) {
    auto resp = req->template create_response<decltype(output)>(
        restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
                                     reason_phrase(status)});
    if (!content_type.empty()) resp.append_header(restinio::http_field::content_type, content_type);
    for (const auto& [name, value] : headers) resp.append_header(name, value);
    for (const auto& [name, value] : kSafetyHeaders) resp.append_header(name, value);
    if (close) resp.connection_close();
    return resp;
  };
  const bool head = req->header().method() == restinio::http_method_head();
  const std::size_t length = spooled ? spooled->size() : shared ? shared->size() : body.size();
  if (head || status == 304) {
    // The length the GET would send, without its bytes (RESTinio would count the
    // empty body as the length).
    auto resp = start(restinio::user_controlled_output_t{});
    resp.set_content_length(bodyless_length.value_or(length));
    resp.done(std::move(after_write));
    return;
  }
  if (spooled) {
    auto resp = start(restinio::user_controlled_output_t{});
    resp.set_content_length(length);
    std::make_shared<SpooledWrite>(std::move(resp), std::move(spooled), written)->next();
    return;
  }
  auto resp = start(restinio::restinio_controlled_output_t{});
  if (shared)
    resp.set_body(restinio::writable_item_t(std::move(shared)));
  else
    resp.set_body(std::move(body));
  resp.done(std::move(after_write));
}

// A request whose answer will not come (its client left): its connection is let go
// on its own strand, where RESTinio runs it, and closes.
void let_go_unanswered(request_handle req) {
  auto& handle = restinio::impl::access_req_connection(*req);
  auto* con = handle ? dynamic_cast<connection_t*>(handle.get()) : nullptr;
  if (!con) return;
  auto ex = con->get_executor();
  asio::post(ex, [req = std::move(req)]() mutable { req.reset(); });
}

// The answer owed on a request, handed to the application: once given it is sent;
// never given, the connection is let go. Its request may give way while it waits
// for a thread (`admission::Turn`): it is then answered 503 here instead.
struct Owed {
  request_handle req;
  explicit Owed(request_handle r) : req(std::move(r)) {}
  Owed(const Owed&) = delete;
  Owed& operator=(const Owed&) = delete;
  ~Owed() {
    if (req) let_go_unanswered(std::move(req));
  }
};

std::string header_or_empty(const request_handle& req, std::string_view name) {
  return std::string(req->header().get_field_or(name, ""));
}

realtime::TransportRequest transport_request(const request_handle& req) {
  realtime::TransportRequest t;
  t.method = std::string(req->header().method().c_str());
  t.query_string = std::string(req->header().query());
  t.body = req->body();
  t.cookie_header = header_or_empty(req, "Cookie");
  t.origin = header_or_empty(req, "Origin");
  t.host = header_or_empty(req, "Host");
  return t;
}

bool is_websocket_upgrade(const request_handle& req) {
  std::string upgrade = header_or_empty(req, "Upgrade");
  std::transform(upgrade.begin(), upgrade.end(), upgrade.begin(), [](unsigned char c) { return std::tolower(c); });
  return upgrade == "websocket";
}

// ---- WebSocket ------------------------------------------------------------------

// The hub hands a connection one frame at a time; what else waits to be written is
// control frames (pongs, probe answers, the close). A client that keeps sending
// pings without reading the pongs is dropped past this many.
constexpr std::size_t kMaxQueuedFrames = 64;

// One upgraded connection, framed here rather than by RESTinio, whose reader sizes
// its buffer from a frame's declared length before reading it. Everything runs on
// the connection's strand; the hub calls in from any thread.
class WebSocketConnection final : public realtime::WebSocketSink,
                                  public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(asio::ip::tcp::socket socket, std::size_t max_message, std::shared_ptr<void> keep)
      : socket_(std::move(socket)),
        strand_(asio::make_strand(socket_.get_executor())),
        reader_(max_message),
        keep_(std::move(keep)) {}

  // Writes `opening` (the 101 answer) first, then reads frames for `peer`.
  void start(std::string opening, std::shared_ptr<realtime::WebSocketPeer> peer) {
    asio::post(strand_, [self = shared_from_this(), opening = std::move(opening), peer = std::move(peer)]() mutable {
      self->peer_ = std::move(peer);
      self->queue_.push_front(Out{std::move(opening), nullptr, nullptr});
      self->started_ = true;
      self->write_more();
      if (self->closing_) return;
      self->read_more();
      self->peer_->on_open();
    });
  }

  // Answers the upgrade request with `answer` instead, and closes.
  void refuse(std::string answer) {
    asio::post(strand_, [self = shared_from_this(), answer = std::move(answer)]() mutable {
      self->queue_.push_front(Out{std::move(answer), nullptr, nullptr});
      self->started_ = self->closing_ = true;
      self->write_more();
    });
  }

  void send_text(std::shared_ptr<const std::string> frame, WriteDone done) override {
    asio::post(strand_, [self = shared_from_this(), frame = std::move(frame), done = std::move(done)]() mutable {
      if (self->closing_) return done(false);
      std::string head = realtime::ws::frame_header(realtime::ws::Opcode::text, frame->size());
      self->queue_.push_back(Out{std::move(head), std::move(frame), std::move(done)});
      self->write_more();
      self->check_backlog();
    });
  }

  void close() override {
    asio::post(strand_, [self = shared_from_this()] { self->begin_close(realtime::ws::kNormalClosure); });
  }

  void abort() override {
    asio::post(strand_, [self = shared_from_this()] { self->ended(); });
  }

 private:
  struct Out {
    std::string head;                             // frame header, or a whole control frame or HTTP answer
    std::shared_ptr<const std::string> payload;  // shared with other clients, sent as is
    WriteDone done;
  };

  void read_more() {
    socket_.async_read_some(asio::buffer(input_),
                            asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec,
                                                                                     std::size_t n) {
                              self->on_read(ec, n);
                            }));
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (ec) return ended();
    events_.clear();
    reader_.feed(std::string_view(input_.data(), n), events_);
    for (auto& e : events_) {
      if (closing_) break;  // dropped or closed by an earlier frame of this read
      using realtime::ws::Event;
      switch (e.kind) {
        case Event::text:
          if (peer_) peer_->on_text(std::move(e.data));
          break;
        case Event::ping: {
          std::string pong = realtime::ws::frame_header(realtime::ws::Opcode::pong, e.data.size()) + e.data;
          queue_.push_back(Out{std::move(pong), nullptr, nullptr});
          write_more();
          check_backlog();
          break;
        }
        case Event::close:
          begin_close(e.code >= 1000 && e.code < 5000 ? e.code : realtime::ws::kNormalClosure);
          break;
        case Event::error:
          log_line("websocket closed: ", e.data);
          begin_close(e.code);
          break;
        case Event::binary:
        case Event::pong:
          break;
      }
    }
    if (!reader_.done() && !closing_) read_more();
  }

  void check_backlog() {
    if (closing_ || queue_.size() <= kMaxQueuedFrames) return;
    log_line("websocket closed: the client does not read what it is sent");
    ended();
  }

  void begin_close(std::uint16_t code) {
    if (closing_) return;
    closing_ = true;
    queue_.push_back(Out{realtime::ws::close_frame(code), nullptr, nullptr});
    notify_closed();
    write_more();
  }

  void write_more() {
    if (!started_ || writing_) return;
    if (queue_.empty()) {
      if (closing_) shut();
      return;
    }
    writing_ = true;
    const Out& item = queue_.front();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(item.head),
                                              item.payload ? asio::buffer(*item.payload) : asio::const_buffer()};
    asio::async_write(socket_, buffers,
                      asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec,
                                                                               std::size_t) { self->written(ec); }));
  }

  void written(const asio::error_code& ec) {
    writing_ = false;
    Out item = std::move(queue_.front());
    queue_.pop_front();
    if (item.done) item.done(!ec);
    if (ec) return ended();
    write_more();
  }

  // The socket is gone (read error, end of stream or written out after a close).
  void ended() {
    closing_ = true;
    notify_closed();
    shut();
    if (writing_) return;  // the write in flight reports, then the rest fails below
    auto rest = std::move(queue_);
    queue_.clear();
    std::size_t freed = 0;
    for (auto& item : rest) {
      freed += item.head.size();
      if (item.done) item.done(false);
    }
    rest.clear();
    if (freed >= kReleaseThreshold) release_free_memory();
  }

  void shut() {
    if (!socket_.is_open()) return;
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void notify_closed() {
    if (peer_notified_ || !peer_) return;
    peer_notified_ = true;
    peer_->on_closed();
  }

  asio::ip::tcp::socket socket_;
  asio::strand<asio::ip::tcp::socket::executor_type> strand_;
  realtime::ws::FrameReader reader_;
  std::shared_ptr<void> keep_;  // its seat among the open connections (never closed for room)
  std::shared_ptr<realtime::WebSocketPeer> peer_;
  std::array<char, 16 * 1024> input_;
  std::vector<realtime::ws::Event> events_;
  std::deque<Out> queue_;
  bool started_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool peer_notified_ = false;
};

std::string websocket_accept(const std::string& key) {
  auto digest = restinio::utils::sha1::make_digest(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return restinio::utils::base64::encode(restinio::utils::sha1::to_string(digest));
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  Handle handle_request;
  realtime::Hub* hub;
  asio::io_context io;
  // Our own acceptor rather than RESTinio's, which takes no further connection
  // after a failed accept (out of open files, for one).
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  asio::steady_timer sweep_timer{io};
  std::chrono::steady_clock::time_point last_failure_line{};
  long long failures_unreported = 0;
  std::shared_ptr<traits_t::timer_manager_t> timers;
  std::shared_ptr<connection_factory_t> connections;
  std::atomic<bool> stopped{false};

  Impl(ServerConfig c, Handle h, realtime::Hub* hb) : config(std::move(c)), handle_request(std::move(h)), hub(hb) {}

  void listen() {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(config.host), static_cast<std::uint16_t>(config.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    acceptor.non_blocking(true);
    timers->start();
    asio::post(accept_strand, [this] {
      accept_next();
      sweep_next();
    });
  }

  // The accepting runs on its strand. Each time the listener has a connection for it,
  // it takes that one and then, without waiting, those already queued behind it (up to
  // `kAcceptBatch`): an accept's completion waits its turn behind every other
  // connection's work on the socket thread, so one connection a turn fell to about a
  // thousand a second on a quiet machine, and far fewer on a busy one, while
  // thousands arrived at once.
  static constexpr int kAcceptBatch = 128;
  void accept_next() {
    acceptor.async_accept(io, asio::bind_executor(accept_strand, [this](const asio::error_code& ec,
                                                                         asio::ip::tcp::socket socket) {
                            if (!acceptor.is_open()) return;  // the listener was closed
                            if (ec) return pause(ec);
                            open_connection(std::move(socket));
                            for (int taken = 1; taken < kAcceptBatch; ++taken) {
                              asio::error_code more;
                              asio::ip::tcp::socket next = acceptor.accept(more);  // the listener does not block
                              if (more == asio::error::would_block || more == asio::error::try_again) break;
                              if (more) return pause(more);
                              open_connection(std::move(next));
                            }
                            accept_next();
                          }));
  }

  // Out of open files, for instance: a short pause, then on.
  void pause(const asio::error_code& ec) {
    report_failure(ec);
    accept_pause.expires_after(std::chrono::milliseconds(50));
    accept_pause.async_wait(asio::bind_executor(accept_strand, [this](const asio::error_code&) {
      if (acceptor.is_open()) accept_next();
    }));
  }

  void report_failure(const asio::error_code& ec) {
    ++failures_unreported;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_failure_line < std::chrono::seconds(1)) return;
    log_line("Accepting a connection failed, trying again: ",
             ec.message() + " (" + std::to_string(failures_unreported) + " times)");
    failures_unreported = 0;
    last_failure_line = now;
  }

  void open_connection(asio::ip::tcp::socket socket) {
    asio::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    std::string address = peer.address().to_string();
    auto taken = g_seats.take(address);
    if (taken.cut) {
      static CountedLine line("Connections closed to make room for a new one (idle or unfinished): ");
      line.count();
      taken.cut();
    }
    if (!taken.seat) return turn_away(socket);
    // A request already waiting is being sent from now, as the connection's accepting
    // shows, not from when the socket thread comes to read it: connections taken in
    // one turn keep the order they came in.
    char first;
    if (::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0) taken.seat->enter(admission::Phase::head);
    bound_unsent(socket, kUnsentBytes);
    try {
      auto connection = connections->create_new_connection(
          GuardedSocket(std::move(socket), std::move(taken.seat), std::move(address)), peer,
          lifetime_monitor_t{nullptr});
      connection->init();
    } catch (const std::exception& e) {
      log_line("Error opening a connection: ", e.what());
    }
  }

  // Four times a second: connections silent for too long are closed; a request head
  // or a body too slow is answered 408, then closed; an answer whose reader stopped
  // taking it is dropped and its connection reset.
  void sweep_next() {
    sweep_timer.expires_after(std::chrono::milliseconds(250));
    sweep_timer.async_wait(asio::bind_executor(accept_strand, [this](const asio::error_code& ec) {
      if (ec || stopped) return;
      static CountedLine line(
          "Connections closed for silence, or answered 408 for an unfinished request head or a stalled body: ");
      static CountedLine stalled("Answers cut off, their readers having stopped taking them: ");
      for (auto& cut : g_seats.overdue()) {
        (cut.how == admission::Cut::stalled ? stalled : line).count();
        cut();
      }
      for (auto& probe : g_seats.probes()) probe();
      sweep_next();
    }));
  }

  // A short answer if the socket takes it at once, and the descriptor is free again.
  static void turn_away(asio::ip::tcp::socket& socket) {
    static CountedLine line("Connections turned away (too many from one address, or every seat busy): ");
    static const std::string answer = raw_answer(503);
    line.count();
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(answer), ignored);
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }

  restinio::request_handling_status_t handle(request_handle req) {
    std::string_view path = req->header().path();
    if (hub && is_realtime_path(path)) return handle_realtime(std::move(req));

    Request r;
    r.method = std::string(req->header().method().c_str());
    r.raw_path = std::string(path);
    r.path = url_decode(path, false);
    r.query_string = std::string(req->header().query());
    r.query = parse_urlencoded(r.query_string);
    req->header().for_each_field([&](const restinio::http_header_field_t& f) {
      r.headers.add(std::string(f.name()), std::string(f.value()));
    });
    r.body = req->body();
    r.client_address = req->remote_endpoint().address().to_string();
    auto owed = std::make_shared<Owed>(req);
    if (t_delivering) {
      r.client_left = t_delivering->watch_for_leaving();
      if (const auto& seat = t_delivering->seat()) {
        // Whichever comes first: a thread takes the request, or its connection gives
        // way to a new one and it is answered 503 (the turn decides which).
        r.turn = std::make_shared<admission::Turn>([weak = std::weak_ptr<Owed>(owed)] {
          static CountedLine line("Requests waiting for a thread answered 503, their connection making room: ");
          line.count();
          auto held = weak.lock();
          if (!held || !held->req) return;
          request_handle waiting = std::move(held->req);
          try {
            send_response(waiting, 503, "text/plain; charset=utf-8", {{"Retry-After", kRetryAfterSeconds}},
                          reason_phrase(503), true);
          } catch (const std::exception& e) {
            log_line("Error sending response: ", e.what());
          }
        });
        seat->wait_for_turn(r.turn);
      }
    }
    handle_request(std::move(r), [owed = std::move(owed)](Response out) {
      request_handle req = std::move(owed->req);
      // Called at most once, whichever way the answer ends.
      auto written = out.on_written ? std::function<void()>([done = std::make_shared<std::once_flag>(),
                                                             tell = std::move(out.on_written)] {
        std::call_once(*done, tell);
      })
                                    : std::function<void()>{};
      if (!req) {  // answered already
        if (written) written();
        return;
      }
      try {
        send_response(req, out.status, out.content_type, out.headers.items(), std::move(out.body), false,
                      out.bodyless_length, written, std::move(out.spooled), std::move(out.shared_body));
      } catch (const std::exception& e) {
        log_line("Error sending response: ", e.what());
        if (written) written();
      }
    });
    return restinio::request_accepted();
  }

  restinio::request_handling_status_t handle_realtime(request_handle req) {
    auto treq = transport_request(req);
    if (is_websocket_upgrade(req)) {
      std::string key = header_or_empty(req, "Sec-WebSocket-Key");
      if (req->header().method() != restinio::http_method_get() || key.empty() ||
          header_or_empty(req, "Sec-WebSocket-Version") != "13") {
        send_response(req, 400, "text/plain; charset=utf-8", {}, "Bad Request", true);
        return restinio::request_accepted();
      }
      // No frame is read before the session is known: an anonymous peer gets an
      // answer and a closed connection, never a WebSocket.
      hub->authorize_websocket(treq, [this, req, treq, key](int status) {
        try {
          if (status != 0) return send_response(req, status, "text/plain; charset=utf-8", {}, reason_phrase(status), true);
          auto& handle = restinio::impl::access_req_connection(*req);
          auto* con = dynamic_cast<connection_t*>(handle.get());
          if (!con) return;
          // The socket changes hands on its connection's own strand.
          asio::post(con->get_executor(), [this, req, treq, key] { upgrade(req, treq, key); });
        } catch (const std::exception& e) {
          log_line("Error answering a websocket upgrade: ", e.what());
        }
      });
      return restinio::request_accepted();
    }
    hub->handle_http(treq, [req](realtime::TransportReply reply) {
      try {
        send_response(req, reply.status, reply.content_type, reply.headers, std::move(reply.body));
      } catch (const std::exception& e) {
        log_line("Error sending realtime response: ", e.what());
      }
    });
    return restinio::request_accepted();
  }

  void upgrade(const request_handle& req, const realtime::TransportRequest& treq, const std::string& key) {
    try {
      auto connection = std::move(restinio::impl::access_req_connection(*req));
      if (!connection) return;
      auto internals = dynamic_cast<connection_t&>(*connection).move_upgrade_internals();
      auto seat = internals.m_socket.hand_over_seat();
      asio::ip::tcp::socket socket(std::move(static_cast<asio::ip::tcp::socket&>(internals.m_socket)));
      auto ws = std::make_shared<WebSocketConnection>(std::move(socket), hub->max_payload(), std::move(seat));
      auto peer = hub->accept_websocket(treq, ws);
      if (!peer) return ws->refuse(raw_answer(400));
      ws->start("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                    websocket_accept(key) + "\r\n\r\n",
                peer);
    } catch (const std::exception& e) {
      log_line("Error upgrading to websocket: ", e.what());
    }
  }
};

Server::Server(ServerConfig config, Handle handle, realtime::Hub* hub)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(handle), hub)) {}

Server::~Server() { stop(); }

void Server::run() {
  auto* impl = impl_.get();
  const auto& c = impl->config;
  set_connection_rules({.limits = Limits{.body = {.max_body = c.max_body_bytes,
                                                   .form = c.max_form_bytes,
                                                   .anonymous = c.anonymous_body_bytes,
                                                   .realtime = impl->hub ? impl->hub->max_payload() : 0},
                                          .header_line = c.max_header_line_bytes,
                                          .fields = c.max_header_fields,
                                          .target = c.max_target_bytes},
                        .upload_flag = c.upload_flag,
                        .session_of = c.session_of_cookie,
                        .has_hub = impl->hub != nullptr});
  answer_spool().set_rules({.disk = c.answer_disk_bytes, .dir = c.answer_dir});
  body_budget().set_rules({.total = c.body_memory_bytes,
                      .kept = c.body_memory_bytes / 4,
                      .per_address = std::max<std::uint64_t>(c.max_body_bytes, c.body_memory_bytes / 4)});
  g_seats.set_rules({.max_total = connection_bound(c.max_connections, raise_open_file_limit()),
                     .max_per_address = c.max_connections_per_address,
                     .share = c.bodies_per_client,
                     .head_time = std::chrono::seconds(c.head_seconds),
                     .stall_time = std::chrono::seconds(c.body_stall_seconds)});
  // RESTinio's own limits stay behind the guard's, which answers first.
  auto limits = restinio::incoming_http_msg_limits_t{}
                    .max_body_size(c.max_body_bytes)
                    .max_url_size(2 * c.max_target_bytes)
                    .max_field_name_size(2 * c.max_header_line_bytes)
                    .max_field_value_size(2 * c.max_header_line_bytes)
                    .max_field_count(2 * c.max_header_fields);
  restinio::server_settings_t<traits_t> settings;
  // An answer is cut only when its reader stops taking it (the seats' sweep, from the
  // reader's progress): RESTinio's limit on a whole write stays out of the way.
  settings.handle_request_timeout(std::chrono::seconds(c.request_timeout_seconds))
      .write_http_response_timelimit(kLongestAnswerWrite)
      .incoming_http_msg_limits(limits)
      .request_handler([impl](request_handle req) { return impl->handle(std::move(req)); });
  auto socket_options = settings.socket_options_setter();
  impl->timers = settings.timer_factory()->create(impl->io);
  auto shared = std::make_shared<restinio::impl::connection_settings_t<traits_t>>(
      std::move(settings), restinio::impl::create_parser_settings<traits_t::http_methods_mapper_t>(), impl->timers);
  impl->connections = std::make_shared<connection_factory_t>(std::move(shared), std::move(socket_options));
  try {
    impl->listen();
  } catch (const std::exception& e) {
    // The operator needs to know which address could not be taken, not only why.
    throw std::runtime_error("cannot listen on " + c.host + ":" + std::to_string(c.port) + " (" + e.what() + ")");
  }
  std::vector<std::thread> threads;
  auto guard = asio::make_work_guard(impl->io);
  for (unsigned i = 1; i < impl->config.io_threads; ++i) threads.emplace_back([impl] { impl->io.run(); });
  impl->io.run();
  for (auto& t : threads) t.join();
}

void Server::close_listener() {
  if (!impl_) return;
  // Run by io.run() even when it has not started yet, after the listener opened.
  asio::post(impl_->accept_strand, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->acceptor.close(ignored);
    impl->accept_pause.cancel();
  });
}

void Server::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  close_listener();
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->timers) impl->timers->stop();
    impl->io.stop();
  });
}

}  // namespace pos::http
