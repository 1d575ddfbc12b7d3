// The one translation unit that includes RESTinio.
#include "platform/http/server.hpp"

#include "platform/http/admission.hpp"
#include "platform/http/answer_spool.hpp"
#include "platform/realtime/hub.hpp"
#include "platform/realtime/websocket_frame.hpp"
#include "platform/util/log.hpp"
#include "platform/util/memory.hpp"

#include <http_parser.h>
#include <restinio/all.hpp>
#include <restinio/utils/base64.hpp>
#include <restinio/utils/sha1.hpp>

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace pos::http {

namespace {

// Sent with every answer: no answer is read as another type or framed by another site.
const std::pair<const char*, const char*> kSafetyHeaders[] = {{"X-Content-Type-Options", "nosniff"},
                                                              {"X-Frame-Options", "SAMEORIGIN"}};

// A whole short answer written straight on a socket, for refusals RESTinio never sees.
std::string raw_answer(int status) {
  // The text of the application's own refusal, for one that comes before the route.
  std::string text = status == 403 ? "Access denied" : reason_phrase(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\nConnection: close\r\n";
  for (const auto& [name, value] : kSafetyHeaders) out += std::string(name) + ": " + value + "\r\n";
  return out + "\r\n" + text;
}

// ---- request limits -----------------------------------------------------------

struct Limits {
  admission::BodyLimits body;
  std::size_t header_line = 16 * 1024;
  std::size_t fields = 100;
  std::size_t target = 64 * 1024;
};
Limits g_limits;  // set by Server::run before the first connection
std::function<std::string(std::string_view, std::string_view)> g_upload_flag;
std::function<std::optional<Session>(std::string_view)> g_session_of;
bool g_has_hub = false;

bool is_realtime_path(std::string_view path) { return path == "/socket.io" || path.rfind("/socket.io/", 0) == 0; }

// One console line a second at most for each kind of refusal, however many come.
CountedLine& refusals_line(int status) {
  static std::map<int, CountedLine> lines = [] {
    std::map<int, CountedLine> m;
    for (int s : {400, 403, 413, 414, 431, 501, 503})
      m.try_emplace(s, std::string("HTTP requests refused with ") + std::to_string(s) + " " + reason_phrase(s) + ": ");
    return m;
  }();
  return lines.at(lines.count(status) ? status : 400);
}

// The body bytes being received on all connections at once (`admission::BodyBudget`).
// Set by Server::run; outlives every connection.
admission::BodyBudget g_bodies;

// Reads the same bytes as RESTinio's parser, one step ahead of it, to answer a
// request over the limits (RESTinio would drop the connection without a word), and
// tells the connection's seat what the connection is doing. A body is judged by its
// request's head, before any of it is read (`admission::judge_body`), and held in
// the body budget as it arrives, for what it keeps from one read to the next (an
// upload its session may send: as declared, at once).
class RequestGuard {
 public:
  // `seat`: told what the connection is doing (none for a connection not counted).
  RequestGuard(std::string address, std::shared_ptr<admission::Seat> seat)
      : address_(std::move(address)), seat_(std::move(seat)) {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
  }
  ~RequestGuard() { let_go(); }
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // 0 while the bytes are acceptable, otherwise the status to refuse with.
  int feed(const char* data, std::size_t size) {
    if (passed_ || verdict_) return verdict_;
    http_parser_execute(&parser_, &settings(), data, size);
    if (verdict_) return verdict_;
    if (parser_.upgrade) {
      // What follows is the upgraded protocol; RESTinio closes the connection after
      // answering an upgrade request itself, so no HTTP request follows unguarded.
      passed_ = true;
      let_go();  // nothing more is counted here
      return 0;
    }
    int status = 400;  // a malformed chunk, for one: the bytes held for it go back
    switch (HTTP_PARSER_ERRNO(&parser_)) {
      case HPE_OK:
        // What an unfinished body keeps until the next read is held in the budget; a
        // body that arrived whole (a sign-in, a cart save) holds nothing there.
        if (in_body_ && body_ > hold_.held() && !hold_.take(body_ - hold_.held())) refuse(503);
        return verdict_;
      case HPE_INVALID_METHOD: status = 501; break;
      case HPE_HEADER_OVERFLOW: status = 431; break;
      default: break;
    }
    refuse(status);
    return verdict_;
  }

 private:
  static RequestGuard& of(http_parser* p) { return *static_cast<RequestGuard*>(p->data); }
  int refuse(int status) {
    verdict_ = status;
    enter(admission::Phase::refused);
    let_go();  // what follows is read and dropped, never held
    return -1;  // an error for the parser: it stops here
  }

  void let_go() { hold_.release(); }
  void enter(admission::Phase phase) {
    if (seat_) seat_->enter(phase);
  }

  // The session of the request's cookie, checked once for as long as the connection
  // sends the same cookie.
  const Session* session() {
    if (!g_session_of || cookie_.empty()) return nullptr;
    if (!session_known_ || cookie_ != session_cookie_) {
      session_ = g_session_of(cookie_);
      session_user_ = session_ ? session_->user_id() : std::nullopt;
      session_cookie_ = cookie_;
      session_known_ = true;
    }
    return session_ ? &*session_ : nullptr;
  }

  // The head's word on the body: how much it may send, and from which part of the
  // budget.
  admission::BodyVerdict judge(const http_parser* p, const Session* session, std::optional<long long> user) {
    admission::BodyHead head;
    if (p->content_length != ULLONG_MAX) head.declared = p->content_length;
    head.chunked = (p->flags & F_CHUNKED) != 0;
    std::string_view path(path_);
    path = path.substr(0, path.find('?'));
    head.signed_in = user.has_value();
    head.realtime = g_has_hub && is_realtime_path(path);
    const std::string flag =
        g_upload_flag ? g_upload_flag(http_method_str(static_cast<http_method>(p->method)), path) : std::string();
    head.upload = !flag.empty();
    head.may_upload = head.upload && head.signed_in && session->permission(flag);
    auto verdict = admission::judge_body(g_limits.body, head);
    hold_ = admission::BodyBudget::Hold(g_bodies, {address_, user, verdict.may_use_kept});
    signed_in_ = head.signed_in;
    return verdict;
  }

  static bool is_cookie(const std::string& name) {
    return name.size() == 6 && std::equal(name.begin(), name.end(), "cookie", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  }

  static const http_parser_settings& settings() {
    static const http_parser_settings s = [] {
      http_parser_settings cb{};
      cb.on_message_begin = [](http_parser* p) {
        auto& g = of(p);
        g.let_go();
        g.enter(admission::Phase::head);
        g.target_ = g.line_ = g.fields_ = 0;
        g.body_ = 0;
        g.body_limit_ = 0;
        g.in_body_ = false;
        g.last_was_value_ = false;
        g.path_.clear();
        g.cookie_.clear();
        g.field_.clear();
        return 0;
      };
      cb.on_url = [](http_parser* p, const char* at, std::size_t n) {
        auto& g = of(p);
        g.target_ += n;
        if (g.target_ > g_limits.target) return g.refuse(414);
        g.path_.append(at, n);
        return 0;
      };
      cb.on_header_field = [](http_parser* p, const char* at, std::size_t n) {
        auto& g = of(p);
        if (g.last_was_value_ || g.fields_ == 0) {
          if (++g.fields_ > g_limits.fields) return g.refuse(431);
          g.line_ = 0;
          g.last_was_value_ = false;
          g.field_.clear();
        }
        g.line_ += n;
        if (g.line_ > g_limits.header_line) return g.refuse(431);
        g.field_.append(at, n);
        return 0;
      };
      cb.on_header_value = [](http_parser* p, const char* at, std::size_t n) {
        auto& g = of(p);
        const bool first_piece = !g.last_was_value_;
        g.last_was_value_ = true;
        g.line_ += n;
        if (g.line_ > g_limits.header_line) return g.refuse(431);
        if (is_cookie(g.field_)) {
          if (first_piece && !g.cookie_.empty()) g.cookie_ += "; ";
          g.cookie_.append(at, n);
        }
        return 0;
      };
      cb.on_headers_complete = [](http_parser* p) {
        auto& g = of(p);
        // The seat counts for the request's user in every state until the next request.
        const Session* session = g.session();
        const auto user = session ? g.session_user_ : std::nullopt;
        if (g.seat_) g.seat_->signed_in_as(user);
        const bool declared = p->content_length != ULLONG_MAX;
        const bool chunked = (p->flags & F_CHUNKED) != 0;
        if (!chunked && (!declared || p->content_length == 0)) return 0;  // no body
        const auto verdict = g.judge(p, session, user);
        if (verdict.refusal) return g.refuse(verdict.refusal);
        g.body_limit_ = verdict.limit;
        if (verdict.hold_declared && !g.hold_.take(p->content_length)) return g.refuse(503);
        g.in_body_ = true;
        g.enter(g.signed_in_ ? admission::Phase::body : admission::Phase::anonymous_body);
        return 0;
      };
      cb.on_body = [](http_parser* p, const char*, std::size_t n) {
        auto& g = of(p);
        g.body_ += n;
        if (g.body_ > g.body_limit_) return g.refuse(413);
        if (g.seat_) g.seat_->received(n);
        return 0;
      };
      cb.on_message_complete = [](http_parser* p) {
        auto& g = of(p);
        g.let_go();
        g.in_body_ = false;
        g.enter(admission::Phase::busy);
        return 0;
      };
      return cb;
    }();
    return s;
  }

  http_parser parser_;
  const std::string address_;
  const std::shared_ptr<admission::Seat> seat_;
  std::size_t target_ = 0, line_ = 0, fields_ = 0;
  std::uint64_t body_ = 0, body_limit_ = 0;
  admission::BodyBudget::Hold hold_;
  bool signed_in_ = false;
  bool in_body_ = false;  // between a head that announced a body and its end
  std::string path_, field_, cookie_;  // of the request being read
  // The last cookie checked, and what it held.
  std::string session_cookie_;
  std::optional<Session> session_;
  std::optional<long long> session_user_;
  bool session_known_ = false;
  bool last_was_value_ = false;
  bool passed_ = false;
  int verdict_ = 0;
};

// What the kernel keeps unsent for one HTTP connection. Unbounded it grows to
// megabytes, and a reader's progress then reaches the writer a megabyte at a time
// (at 64 KB/s, tens of seconds between two writes ending); bounded, a write ends
// every few tens of kilobytes taken, and a reader that stopped holds little.
constexpr int kUnsentBytes = 128 * 1024;

// 0: the system's own bound (a WebSocket's queue is bounded by the hub).
void bound_unsent(asio::ip::tcp::socket& socket, int bytes) {
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

class GuardedSocket;
// The connection whose bytes this socket thread is handing to RESTinio at the moment:
// a request RESTinio passes on meanwhile came on it.
thread_local GuardedSocket* t_delivering = nullptr;

// The socket type of every HTTP connection: its reads pass through a RequestGuard.
// A refused request gets its short answer; the rest of what the client sends is
// read and dropped (closing on unread input would reset the connection before the
// client reads the answer), then RESTinio sees the end of the stream and closes.
// It carries the connection's seat among the open ones while it lives, and lets the
// seat close it (on the connection's strand) when it gives way or overruns its time;
// a request too slow is answered 408 first, as soon as nothing else is being
// answered on the connection (RESTinio reads only then); an answer whose reader
// stopped taking it is dropped and the connection reset. While a request it passed
// on waits for its answer, RESTinio reads nothing; the socket watches it meanwhile
// and raises the request's flag when the client closes (`Request::client_left`).
class GuardedSocket : public asio::ip::tcp::socket {
 public:
  using base = asio::ip::tcp::socket;
  explicit GuardedSocket(asio::io_context& io) : base(io) {}
  GuardedSocket(base&& accepted, std::shared_ptr<admission::Seat> seat, std::string address)
      : base(std::move(accepted)), seat_(std::move(seat)), address_(std::move(address)) {}
  GuardedSocket(GuardedSocket&&) noexcept = default;
  GuardedSocket& operator=(GuardedSocket&&) noexcept = default;
  ~GuardedSocket() { forget_socket(); }

  // For the WebSocket that takes the socket over: no longer closed through the seat.
  std::shared_ptr<void> hand_over_seat() {
    forget_socket();
    bound_unsent(*this, 0);
    if (seat_) seat_->enter(admission::Phase::websocket);
    return std::move(seat_);
  }

  // RESTinio writes its answers through here (asio::async_write): each write tells the
  // seat how its reader keeps up, and one the seat cuts for a reader that stopped
  // ends as failed, so RESTinio closes the connection and the answer is let go.
  template <typename ConstBuffers, typename Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (!seat_) return base::async_write_some(buffers, std::forward<Handler>(handler));
    auto ex = asio::get_associated_executor(handler, get_executor());
    seat_->write_begins();
    base::async_write_some(buffers, asio::bind_executor(ex, [this, h = std::forward<Handler>(handler)](
                                                                asio::error_code ec, std::size_t n) mutable {
                             written_ += n;
                             probe();  // what the reader took pays for the write before it ends
                             seat_->wrote();
                             if (ec == asio::error::operation_aborted && stalled_) ec = asio::error::timed_out;
                             h(ec, n);
                           }));
  }

  template <typename Handler>
  void async_read_some(asio::mutable_buffer buffer, Handler&& handler) {
    auto ex = asio::get_associated_executor(handler, get_executor());
    if (!guard_) {
      // The first read, on the connection's strand, where the socket stays until it goes.
      guard_ = std::make_shared<RequestGuard>(address_, seat_);
      cutter_ = std::make_shared<Cutter>();
      cutter_->socket = this;
      if (seat_) {
        seat_->on_cut(
            [cutter = cutter_, ex](admission::Cut how) { asio::post(ex, [cutter, how] { cutter->cut(how); }); });
        seat_->on_probe([cutter = cutter_, ex] { asio::post(ex, [cutter] { cutter->probe(); }); });
      }
    }
    if (seat_) {
      seat_->reading();
      if (late()) return refuse(408, ex, std::forward<Handler>(handler));
    }
    reading_ = true;
    ++watch_round_;  // RESTinio reads again: its read sees the client leave
    base::async_read_some(
        buffer, asio::bind_executor(ex, [this, ex, guard = guard_, buffer, h = std::forward<Handler>(handler)](
                                            const asio::error_code& ec, std::size_t n) mutable {
          reading_ = false;
          const int status = (!ec && n > 0) ? guard->feed(static_cast<const char*>(buffer.data()), n) : 0;
          if (status != 0) {
            refusals_line(status).count();
            return refuse(status, ex, std::move(h));
          }
          // Too slow: what came meanwhile is not passed on.
          if (late()) return refuse(408, ex, std::move(h));
          // `h` keeps the connection, and so this socket, until this handler ends.
          t_delivering = this;
          h(ec, n);
          t_delivering = nullptr;
          if (handed_) {
            handed_ = false;
            if (!reading_) watch_leaving(ex);
          }
        }));
  }

  // The connection's seat (none for a connection not counted).
  const std::shared_ptr<admission::Seat>& seat() const { return seat_; }

  // Called by the request handler while this socket delivers a request: the flag
  // raised if the client leaves before the answer.
  std::shared_ptr<const std::atomic<bool>> watch_for_leaving() {
    if (!left_) left_ = std::make_shared<std::atomic<bool>>(false);
    handed_ = true;
    return left_;
  }

 private:
  struct Refusal {
    std::string answer;
    std::array<char, 16 * 1024> scratch;
    std::uint64_t drained = 0;
  };

  template <typename Executor, typename Handler>
  void refuse(int status, Executor ex, Handler h) {
    auto state = std::make_shared<Refusal>();
    state->answer = raw_answer(status);
    asio::async_write(static_cast<base&>(*this), asio::buffer(state->answer),
                      asio::bind_executor(ex, [this, ex, state, h = std::move(h)](const asio::error_code& ec,
                                                                                 std::size_t) mutable {
                        asio::error_code ignored;
                        base::shutdown(asio::socket_base::shutdown_send, ignored);
                        if (ec) return h(asio::error::eof, 0);
                        drain(ex, state, std::move(h));
                      }));
  }

  template <typename Executor, typename Handler>
  void drain(Executor ex, std::shared_ptr<Refusal> state, Handler h) {
    base::async_read_some(asio::buffer(state->scratch),
                          asio::bind_executor(ex, [this, ex, state, h = std::move(h)](const asio::error_code& ec,
                                                                                     std::size_t n) mutable {
                            state->drained += n;
                            if (seat_ && n > 0) seat_->received(n);
                            // A client that keeps sending is cut off after twice the body limit.
                            if (ec || state->drained > 2 * g_limits.body.max_body) return h(asio::error::eof, 0);
                            drain(ex, state, std::move(h));
                          }));
  }

  // Its request head or body was too slow: the seat holds it refused.
  bool late() const { return seat_ && seat_->refused(); }

  // Waits, without reading, until the socket has something to read: the end of the
  // stream (or an error) means the client has left. Bytes of a next request are
  // left to RESTinio's next read.
  template <typename Executor>
  void watch_leaving(Executor ex) {
    const auto round = watch_round_;
    base::async_wait(asio::socket_base::wait_read,
                     asio::bind_executor(ex, [cutter = cutter_, left = left_, round, ex](const asio::error_code& ec) {
                       std::lock_guard lock(cutter->mutex);
                       GuardedSocket* self = cutter->socket;
                       if (!self) return left->store(true);  // the connection is gone
                       if (round != self->watch_round_ || self->reading_) return;
                       if (!ec) {
                         char byte;
                         const auto n = ::recv(self->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                         if (n > 0) return;
                         if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                           return self->watch_leaving(ex);
                       }
                       left->store(true);
                     }));
  }

  // On the connection's strand.
  void cut(admission::Cut how) {
    asio::error_code ignored;
    if (how == admission::Cut::stalled) {
      // Reset rather than closed: nothing waits to deliver what the reader left. The
      // write under way ends failed (see async_write_some), and one that ended
      // meanwhile leaves the next write or read to find the socket shut: either way
      // RESTinio closes the connection.
      base::set_option(asio::socket_base::linger(true, 0), ignored);
      stalled_ = true;
      base::shutdown(asio::socket_base::shutdown_both, ignored);
      base::cancel(ignored);
      return;
    }
    if (how == admission::Cut::late) {
      // RESTinio waits for the request: its read ends, and the 408 goes out in its place.
      // Otherwise it is answering one, and the 408 waits for its next read.
      if (reading_) base::cancel(ignored);
      return;
    }
    // The read under way ends, and RESTinio closes the connection.
    base::shutdown(asio::socket_base::shutdown_both, ignored);
  }

  // On the connection's strand: what the reader has taken of what was written, as its
  // side's acknowledgements show (the bytes written less those the kernel still holds
  // unacknowledged), whatever the writes themselves do.
  void probe() {
    if (!seat_ || !base::is_open()) return;
    int unacknowledged = 0;
    if (::ioctl(base::native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return;
    const auto held = static_cast<std::uint64_t>(unacknowledged);
    seat_->taken(written_ > held ? written_ - held : 0);
  }

  // The socket as the seat reaches it: null once the socket is gone or handed over.
  struct Cutter {
    std::mutex mutex;
    GuardedSocket* socket = nullptr;
    void cut(admission::Cut how) {
      std::lock_guard lock(mutex);
      if (socket) socket->cut(how);
    }
    void probe() {
      std::lock_guard lock(mutex);
      if (socket) socket->probe();
    }
  };
  void forget_socket() {
    if (!cutter_) return;
    std::lock_guard lock(cutter_->mutex);
    cutter_->socket = nullptr;
  }

  std::shared_ptr<RequestGuard> guard_;
  std::shared_ptr<admission::Seat> seat_;
  std::shared_ptr<Cutter> cutter_;
  std::string address_;
  bool reading_ = false;  // a read of RESTinio's under way
  bool stalled_ = false;  // cut for a reader that stopped taking its answer
  bool handed_ = false;   // the bytes being delivered held a request passed on
  std::uint64_t written_ = 0;  // bytes the socket took, from the connection's start
  std::shared_ptr<std::atomic<bool>> left_;
  unsigned watch_round_ = 0;  // a watch of an earlier round has nothing to say
};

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

// An answer whose body waits in the spool goes out a piece at a time, each read when
// the one before has been written: the connection holds one piece in memory (the
// spool's window first, then smaller ones), however slowly its reader takes it.
constexpr std::size_t kSpoolPiece = 256 * 1024;

class SpooledWrite : public std::enable_shared_from_this<SpooledWrite> {
 public:
  using builder_t = restinio::response_builder_t<restinio::user_controlled_output_t>;
  SpooledWrite(builder_t resp, std::shared_ptr<const SpooledBody> body, std::function<void()> written)
      : resp_(std::move(resp)), body_(std::move(body)), written_(std::move(written)) {}

  // The first piece from the thread that made the answer; the others on the
  // connection's strand, as each write ends.
  void next() {
    const std::size_t size = body_->size();
    if (sent_ == 0) {
      // What the spool kept in memory goes as it is, shared, not copied.
      sent_ = body_->in_memory();
      resp_.append_body(restinio::writable_item_t(body_->head()));
    } else {
      std::string piece;
      try {
        piece = body_->read(sent_, kSpoolPiece);
      } catch (const std::exception& e) {
        // Its reader would wait for bytes that never come: the connection closes short
        // of the length announced, which the client sees.
        log_line("Error sending a waiting answer: ", e.what());
        resp_.connection_close();
        resp_.done([self = shared_from_this()](const asio::error_code&) { self->end(); });
        return;
      }
      sent_ += piece.size();
      resp_.append_body(std::move(piece));
    }
    if (sent_ >= size) {
      resp_.done([self = shared_from_this()](const asio::error_code&) { self->end(); });
      return;
    }
    resp_.flush([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return self->end();
      self->next();
    });
  }

 private:
  void end() {
    if (written_) std::exchange(written_, nullptr)();
  }
  builder_t resp_;
  std::shared_ptr<const SpooledBody> body_;
  std::size_t sent_ = 0;
  std::function<void()> written_;
};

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
    timers->start();
    asio::post(accept_strand, [this] {
      accept_next();
      sweep_next();
    });
  }

  // The accepting runs on its strand, one accept at a time.
  void accept_next() {
    acceptor.async_accept(io, asio::bind_executor(accept_strand, [this](const asio::error_code& ec,
                                                                         asio::ip::tcp::socket socket) {
                            if (!acceptor.is_open()) return;  // the listener was closed
                            if (!ec) {
                              open_connection(std::move(socket));
                              return accept_next();
                            }
                            // Out of open files, for instance: a short pause, then on.
                            report_failure(ec);
                            accept_pause.expires_after(std::chrono::milliseconds(50));
                            accept_pause.async_wait(asio::bind_executor(accept_strand, [this](const asio::error_code&) {
                              if (acceptor.is_open()) accept_next();
                            }));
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
  g_limits = Limits{.body = {.max_body = c.max_body_bytes,
                             .form = c.max_form_bytes,
                             .anonymous = c.anonymous_body_bytes,
                             .realtime = impl->hub ? impl->hub->max_payload() : 0},
                    .header_line = c.max_header_line_bytes,
                    .fields = c.max_header_fields,
                    .target = c.max_target_bytes};
  g_has_hub = impl->hub != nullptr;
  g_upload_flag = c.upload_flag;
  g_session_of = c.session_of_cookie;
  answer_spool().set_rules({.disk = c.answer_disk_bytes, .dir = c.answer_dir});
  g_bodies.set_rules({.total = c.body_memory_bytes,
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
