#include "platform/http/connection.hpp"

#include <http_parser.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>

namespace pos::http {

namespace {

ConnectionRules g_rules;
admission::BodyBudget g_bodies;

}  // namespace

std::string raw_answer(int status) {
  // The text of the application's own refusal, for one that comes before the route.
  std::string text = status == 403 ? "Access denied" : reason_phrase(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                    "\r\nConnection: close\r\n";
  for (const auto& [name, value] : kSafetyHeaders) out += std::string(name) + ": " + value + "\r\n";
  return out + "\r\n" + text;
}

bool is_realtime_path(std::string_view path) { return path == "/socket.io" || path.rfind("/socket.io/", 0) == 0; }

CountedLine& refusals_line(int status) {
  static std::map<int, CountedLine> lines = [] {
    std::map<int, CountedLine> m;
    for (int s : {400, 403, 413, 414, 431, 501, 503})
      m.try_emplace(s, std::string("HTTP requests refused with ") + std::to_string(s) + " " + reason_phrase(s) + ": ");
    return m;
  }();
  return lines.at(lines.count(status) ? status : 400);
}


void set_connection_rules(ConnectionRules rules) { g_rules = std::move(rules); }
const ConnectionRules& connection_rules() { return g_rules; }
admission::BodyBudget& body_budget() { return g_bodies; }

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
    const auto& session_of = connection_rules().session_of;
    if (!session_of || cookie_.empty()) return nullptr;
    if (!session_known_ || cookie_ != session_cookie_) {
      session_ = session_of(cookie_);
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
    head.realtime = connection_rules().has_hub && is_realtime_path(path);
    const auto& upload_flag = connection_rules().upload_flag;
    const std::string flag =
        upload_flag ? upload_flag(http_method_str(static_cast<http_method>(p->method)), path) : std::string();
    head.upload = !flag.empty();
    head.may_upload = head.upload && head.signed_in && session->permission(flag);
    auto verdict = admission::judge_body(connection_rules().limits.body, head);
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
        if (g.target_ > connection_rules().limits.target) return g.refuse(414);
        g.path_.append(at, n);
        return 0;
      };
      cb.on_header_field = [](http_parser* p, const char* at, std::size_t n) {
        auto& g = of(p);
        if (g.last_was_value_ || g.fields_ == 0) {
          if (++g.fields_ > connection_rules().limits.fields) return g.refuse(431);
          g.line_ = 0;
          g.last_was_value_ = false;
          g.field_.clear();
        }
        g.line_ += n;
        if (g.line_ > connection_rules().limits.header_line) return g.refuse(431);
        g.field_.append(at, n);
        return 0;
      };
      cb.on_header_value = [](http_parser* p, const char* at, std::size_t n) {
        auto& g = of(p);
        const bool first_piece = !g.last_was_value_;
        g.last_was_value_ = true;
        g.line_ += n;
        if (g.line_ > connection_rules().limits.header_line) return g.refuse(431);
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

std::shared_ptr<RequestGuard> guard_requests(std::string address, std::shared_ptr<admission::Seat> seat) {
  return std::make_shared<RequestGuard>(std::move(address), std::move(seat));
}

int feed(RequestGuard& guard, const char* data, std::size_t size) { return guard.feed(data, size); }

void bound_unsent(asio::ip::tcp::socket& socket, int bytes) {
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// ---- the connection's socket ----------------------------------------------------

GuardedSocket::~GuardedSocket() { forget_socket(); }

std::shared_ptr<void> GuardedSocket::hand_over_seat() {
  forget_socket();
  bound_unsent(*this, 0);
  if (seat_) seat_->enter(admission::Phase::websocket);
  return std::move(seat_);
}

std::shared_ptr<const std::atomic<bool>> GuardedSocket::watch_for_leaving() {
  if (!left_) left_ = std::make_shared<std::atomic<bool>>(false);
  handed_ = true;
  return left_;
}

// On the connection's strand.
void GuardedSocket::cut(admission::Cut how) {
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
void GuardedSocket::probe() {
  if (!seat_ || !base::is_open()) return;
  int unacknowledged = 0;
  if (::ioctl(base::native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return;
  const auto held = static_cast<std::uint64_t>(unacknowledged);
  seat_->taken(written_ > held ? written_ - held : 0);
}

void GuardedSocket::Cutter::cut(admission::Cut how) {
  std::lock_guard lock(mutex);
  if (socket) socket->cut(how);
}

void GuardedSocket::Cutter::probe() {
  std::lock_guard lock(mutex);
  if (socket) socket->probe();
}

void GuardedSocket::forget_socket() {
  if (!cutter_) return;
  std::lock_guard lock(cutter_->mutex);
  cutter_->socket = nullptr;
}

// ---- an answer waiting in the spool ----------------------------------------------

// The first piece from the thread that made the answer; the others on the
// connection's strand, as each write ends.
void SpooledWrite::next() {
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

void SpooledWrite::end() {
  if (written_) std::exchange(written_, nullptr)();
}

}  // namespace pos::http
