#pragma once
// The wrapper of every HTTP connection, below RESTinio: the socket type RESTinio reads
// and writes through (`GuardedSocket`), which passes each read through a request guard
// one step ahead of RESTinio's parser and tells the connection's seat
// (`admission::Seat`) what the connection is doing and how its reader keeps up, and
// closes it when the seat says so; and the write of an answer that waits in the answer
// spool (`SpooledWrite`). The listener (`server.cpp`) sets the rules, accepts the
// connections and carries out the seats' verdicts. Included by the listener and this
// unit's own .cpp only: it brings RESTinio's headers with it.
#include "platform/http/admission.hpp"
#include "platform/http/answer_spool.hpp"
#include "platform/http/http.hpp"
#include "platform/util/log.hpp"

#include <restinio/all.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pos::http {

// Sent with every answer: no answer is read as another type or framed by another site.
inline constexpr std::pair<const char*, const char*> kSafetyHeaders[] = {{"X-Content-Type-Options", "nosniff"},
                                                                         {"X-Frame-Options", "SAMEORIGIN"}};

// A whole short answer written straight on a socket, for refusals RESTinio never sees.
std::string raw_answer(int status);

bool is_realtime_path(std::string_view path);

// One console line a second at most for each kind of refusal, however many come.
CountedLine& refusals_line(int status);

// ---- request limits -----------------------------------------------------------

struct Limits {
  admission::BodyLimits body;
  std::size_t header_line = 16 * 1024;
  std::size_t fields = 100;
  std::size_t target = 64 * 1024;
};

// What every connection goes by. Set by Server::run before the first connection.
struct ConnectionRules {
  Limits limits;
  // The flag a route that receives files needs (`ServerConfig::upload_flag`).
  std::function<std::string(std::string_view, std::string_view)> upload_flag;
  // The session of a Cookie header whose signature holds.
  std::function<std::optional<Session>(std::string_view)> session_of;
  bool has_hub = false;
};
void set_connection_rules(ConnectionRules rules);
const ConnectionRules& connection_rules();

// The body bytes being received on all connections at once (`admission::BodyBudget`).
// Its rules are set by Server::run; it outlives every connection.
admission::BodyBudget& body_budget();

// Reads the same bytes as RESTinio's parser, one step ahead of it (connection.cpp).
class RequestGuard;
// `seat`: told what the connection is doing (none for a connection not counted).
std::shared_ptr<RequestGuard> guard_requests(std::string address, std::shared_ptr<admission::Seat> seat);
// 0 while the bytes are acceptable, otherwise the status to refuse with.
int feed(RequestGuard& guard, const char* data, std::size_t size);

// What the kernel keeps unsent for one HTTP connection. Unbounded it grows to
// megabytes, and a reader's progress then reaches the writer a megabyte at a time
// (at 64 KB/s, tens of seconds between two writes ending); bounded, a write ends
// every few tens of kilobytes taken, and a reader that stopped holds little.
constexpr int kUnsentBytes = 128 * 1024;

// 0: the system's own bound (a WebSocket's queue is bounded by the hub).
void bound_unsent(asio::ip::tcp::socket& socket, int bytes);

class GuardedSocket;
// The connection whose bytes this socket thread is handing to RESTinio at the moment:
// a request RESTinio passes on meanwhile came on it.
inline thread_local GuardedSocket* t_delivering = nullptr;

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
  ~GuardedSocket();

  // For the WebSocket that takes the socket over: no longer closed through the seat.
  std::shared_ptr<void> hand_over_seat();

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
      guard_ = guard_requests(address_, seat_);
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
          const int status = (!ec && n > 0) ? feed(*guard, static_cast<const char*>(buffer.data()), n) : 0;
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
  std::shared_ptr<const std::atomic<bool>> watch_for_leaving();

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
                            if (ec || state->drained > 2 * connection_rules().limits.body.max_body) return h(asio::error::eof, 0);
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
  void cut(admission::Cut how);

  // On the connection's strand: what the reader has taken of what was written, as its
  // side's acknowledgements show (the bytes written less those the kernel still holds
  // unacknowledged), whatever the writes themselves do.
  void probe();

  // The socket as the seat reaches it: null once the socket is gone or handed over.
  struct Cutter {
    std::mutex mutex;
    GuardedSocket* socket = nullptr;
    void cut(admission::Cut how);
    void probe();
  };
  void forget_socket();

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
  void next();

 private:
  void end();
  builder_t resp_;
  std::shared_ptr<const SpooledBody> body_;
  std::size_t sent_ = 0;
  std::function<void()> written_;
};

}  // namespace pos::http
