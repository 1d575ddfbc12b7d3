#pragma once
// Who may hold what on the listener: the open connections (their seats), the body a
// request may send (judged from its head) and the bodies being received at once (the
// body budget). Pure bookkeeping, any thread; each connection's socket
// (`connection.*`) reports what the connection does, and the listener (`server.cpp`)
// carries out the verdicts. What a connection reports on every read costs a few atomic
// operations; the lock is taken when a connection opens or closes, when its user
// changes, and when one must give way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pos::http::admission {

using Clock = std::chrono::steady_clock;

// What a connection is doing, as its reads show.
enum class Phase : std::uint8_t {
  fresh,           // accepted, nothing received yet
  head,            // a request head being received
  body,            // a request body of a signed-in session being received
  anonymous_body,  // a request body without a signed-in session: it may give way like a head
  busy,            // a request being answered
  idle,            // kept alive between requests
  refused,         // answered with a refusal; what the client still sends is dropped
  websocket,       // taken over by the real-time hub
  queued,          // a request passed on, waiting for a thread: it may give way, answered 503
};

// How a connection is to be closed.
enum class Cut : std::uint8_t {
  quiet,  // it gave way, never sent a byte, or was answered already: closed without a word
  late,   // a request head or body too slow: answered 408 first if nothing is being answered on it
  stalled,  // its reader stopped taking its answer: the answer is dropped, the connection reset
};

struct SeatRules {
  std::size_t max_total = 4096;
  std::size_t max_per_address = 512;
  // The signed-in bodies one user and one address receive at once: past it, their
  // oldest gives way like a head. A signed-in client holding no more seats than this
  // is a till: its idle connections and its requests on the way give way to its own
  // address only.
  std::size_t share = 32;
  // The first byte of a new connection, and a request head once begun.
  Clock::duration head_time = std::chrono::seconds(5);
  // A body (or the input dropped after a refusal) that brings less than
  // `kProgressStep` in this time has stalled.
  Clock::duration stall_time = std::chrono::seconds(5);
  // An answer being written, however long: its reader is cut when it takes nothing
  // for `write_stall`, or falls `write_lag` behind taking `write_pace` bytes a second.
  // What the reader takes is what its side has acknowledged (`Seat::taken`), whatever
  // the socket's writes do. Only the time a write is under way counts, so a reader at
  // that pace or faster is never behind, and a trickle falls behind by up to a second
  // a second.
  Clock::duration write_stall = std::chrono::seconds(60);
  Clock::duration write_lag = std::chrono::seconds(60);
  std::uint64_t write_pace = 16 * 1024;
  // When every seat is taken, an answer being written whose reader has taken nothing
  // for this long gives way to a newcomer (its answer dropped, the connection reset),
  // as a connection doing nothing does.
  Clock::duration write_pause = std::chrono::seconds(2);
};

// What a body must bring in each `stall_time` to be making progress.
inline constexpr std::uint64_t kProgressStep = 4 * 1024;

class Seat;
class Seats;

// A request passed on by its connection and waiting for a thread (the back office, a
// worker, a lane). While it waits, its connection may give way to a new one when every
// seat is taken: `give_way` answers it (503) and it is never run. Whichever comes first
// wins: the thread's `begin`, or the giving way.
class Turn {
 public:
  // `answer_busy`: answers the request 503 and closes its connection; called at most
  // once, from the thread that chose it to give way, outside the seats' lock.
  explicit Turn(std::function<void()> answer_busy) : answer_busy_(std::move(answer_busy)) {}
  // The thread that runs the request takes it: false when it gave way already. Its
  // seat then counts as answering a request.
  bool begin();
  // Taken by no thread yet: it gives way (true), or it has begun (false).
  bool give_way();
  bool gave_way() const { return state_.load(std::memory_order_acquire) == kGaveWay; }

 private:
  friend class Seat;
  friend class Seats;
  static constexpr std::uint8_t kWaiting = 0, kRunning = 1, kGaveWay = 2;
  std::atomic<std::uint8_t> state_{kWaiting};
  std::weak_ptr<Seat> seat_;  // set by Seat::wait_for_turn
  std::function<void()> answer_busy_;
};

// A client address or a signed-in user, as the seats count it.
struct Client {
  std::size_t seats = 0;        // under the seats' lock
  std::vector<Seat*> members;  // under the seats' lock
  std::atomic<std::size_t> bodies{0};  // its signed-in bodies within the share
  std::string address;            // an address's
  std::optional<long long> user;  // a user's
};

// One connection's seat, held by its socket (and then by its WebSocket); given back
// when the last copy goes. Its calls come from the connection's own strand.
class Seat : public std::enable_shared_from_this<Seat> {
 public:
  Seat(Seats& seats, std::shared_ptr<Client> address, Clock::time_point now);
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  // How its connection is closed when it gives way or overruns its time; called at
  // most once for a quiet close, from whichever thread decided, outside the lock.
  void on_cut(std::function<void(Cut)> cut);
  // How the reader's progress is asked for while an answer is being written: the
  // connection reads what its side has acknowledged and reports it (`taken`). Called
  // from the seats' sweep, outside the lock, at most once a second per connection.
  void on_probe(std::function<void()> probe);
  void enter(Phase phase, Clock::time_point now = Clock::now());
  // The request just passed on waits for a thread: the seat may give way meanwhile.
  void wait_for_turn(const std::shared_ptr<Turn>& turn, Clock::time_point now = Clock::now());
  // The connection waits for more input: a request answered makes it idle.
  void reading();
  // Bytes of a body (or of the input dropped after a refusal) arrived.
  void received(std::uint64_t bytes);
  void received(std::uint64_t bytes, Clock::time_point now);
  // The signed-in user of the request whose head was just read (none: anonymous).
  void signed_in_as(std::optional<long long> user);
  // A write of an answer on the connection begins; it ended (what the socket took is
  // not what the reader took: see `taken`).
  void write_begins(Clock::time_point now = Clock::now());
  void wrote(Clock::time_point now = Clock::now());
  // The reader has taken (its side acknowledged) `bytes` of what this connection
  // wrote, counted from the connection's start.
  void taken(std::uint64_t bytes, Clock::time_point now = Clock::now());
  // Answered with a refusal, by its connection or for a head or body too slow.
  bool refused() const { return state_.load(std::memory_order_acquire) == state_of(Phase::refused); }

 private:
  friend class Seats;
  friend class Turn;
  // The phases, and two of the seats' own.
  static constexpr std::uint8_t kPastShare = 32;  // a signed-in body past its client's share
  static constexpr std::uint8_t kGone = 33;       // counted out: it gave way or overran its time
  static constexpr std::uint8_t state_of(Phase p) { return static_cast<std::uint8_t>(p); }
  static constexpr Clock::rep kNoWrite = std::numeric_limits<Clock::rep>::min();

  void count_body(bool in);
  Clock::rep since() const { return since_.load(std::memory_order_relaxed); }
  // A turn that began: the seat answers a request.
  void turn_begins();

  Seats& seats_;
  std::atomic<std::uint8_t> state_{state_of(Phase::fresh)};
  std::atomic<Clock::rep> since_;  // of the state; of a body's last progress
  std::atomic<Clock::rep> began_{0};  // of a body
  std::uint64_t progress_ = 0;     // body bytes since `since_`; the connection's own
  // The write under way: when it began, kNoWrite when none is; when the reader last
  // took a byte (or a write began after none was under way); and the moment up to
  // which the reader's bytes have paid, at the least pace, for the time its writes
  // were under way.
  std::atomic<Clock::rep> write_since_{kNoWrite};
  std::atomic<Clock::rep> last_taken_{0};
  std::atomic<Clock::rep> paid_{0};
  std::atomic<Clock::rep> last_probe_{0};  // the sweep's
  Clock::rep behind_ = 0;  // how far behind its pace the last write ended; the connection's own
  std::uint64_t taken_ = 0;  // bytes the reader took; the connection's own
  // Written under the lock by the connection itself, read by it without the lock.
  std::shared_ptr<Client> address_, user_;
  // Under the lock.
  std::size_t at_all_ = 0, at_address_ = 0, at_user_ = 0;  // places in the member lists
  bool counted_ = true;
  std::function<void(Cut)> cut_;
  std::function<void()> probe_;
  std::atomic<std::shared_ptr<Turn>> turn_;  // the request's that waits, or waited last
};

// The open connections, in all, per client address and per signed-in user. A new
// connection past its address's bound takes the seat of that address's connection
// that has done nothing the longest (idle between requests, silent, still sending
// its head, a body past its share: the one least likely to be used again at once);
// past the bound in all, of the address or user holding the most seats that has one
// to give (a till's idle connection or request on the way only to its own address),
// never of another client holding no more seats than the newcomer's address.
// An answer being written whose reader has taken nothing for `write_pause` gives way
// as one doing nothing does, after them within its client (the one stalled the
// longest), so a crowd's stopped readers go before a lone newcomer's connection that
// has not sent its request yet. Only then does a request waiting for a thread; a
// till's, in either case, only to its own address. Only when
// there is none is the newcomer refused: bodies within their share, requests being
// answered to readers that take them and WebSockets never give way, so enough
// accounts holding those fill all.
class Seats {
 public:
  explicit Seats(SeatRules rules = {}) : rules_(rules) {}
  Seats(const Seats&) = delete;
  Seats& operator=(const Seats&) = delete;
  // Before the first connection.
  void set_rules(SeatRules rules);

  struct Taken {
    std::shared_ptr<Seat> seat;  // null: refused
    std::function<void()> cut;   // closes the connection that gave way its seat; empty for none
  };
  Taken take(const std::string& address, Clock::time_point now = Clock::now());

  // The connections past their time, each with its closing: a silent one, one
  // stalled after a refusal, or one whose reader stopped taking its answer, is
  // counted out already; a slow head or body is refused (it keeps its seat until it
  // closes, and is answered 408). Input that waits behind an answer being written is
  // not judged until the write ends.
  struct Overdue {
    Cut how;
    std::function<void()> close;
    void operator()() const { close(); }
  };
  std::vector<Overdue> overdue(Clock::time_point now = Clock::now());
  // The connections writing an answer for a second or more whose reader's progress
  // was not asked for in the last second: each function asks it (`Seat::on_probe`).
  std::vector<std::function<void()>> probes(Clock::time_point now = Clock::now());

  std::size_t open() const;
  std::size_t open_from(const std::string& address) const;

 private:
  friend class Seat;
  using Members = std::vector<Seat*>;
  static void join(Members& list, std::size_t& at, Seat* seat);
  static void leave(Members& list, std::size_t at, std::size_t Seat::*place);
  void rank(Client& c, std::size_t seats);
  void change_user(Seat& seat, std::optional<long long> user);
  void drop_if_empty(const std::shared_ptr<Client>& c);
  // Past the share of one of the seat's clients: its oldest bodies give way.
  void over_share(Seat& seat);
  bool is_till(const Seat& s) const;
  // What gives way to a newcomer: a connection doing nothing, an answer whose reader
  // stopped taking it (after those of the same client), a request waiting for a thread
  // (after all the rest).
  enum class Yield : std::uint8_t { idle, stalled_answer, waiting };
  // Whether the seat, in `state`, may give way as `kind` at `now` to a newcomer whose
  // address is `own` (null: an address without seats).
  bool gives_way(const Seat& s, std::uint8_t state, const Client* own, Yield kind, Clock::rep now) const;
  // The seat of `c` that may give way as `kind` to that newcomer: of those doing
  // nothing, the one idle the longest; of the stalled answers, the one whose reader
  // took its last byte the longest ago; of the waiting requests, the newest.
  Seat* giving_way(const Client& c, const Client* own, Yield kind, Clock::rep now) const;
  // Takes the seat out of every count; gives its cut.
  std::function<void(Cut)> remove(Seat& seat);

  mutable std::mutex mutex_;
  SeatRules rules_;
  Members all_;
  std::unordered_map<std::string, std::shared_ptr<Client>> addresses_;
  std::unordered_map<long long, std::shared_ptr<Client>> users_;
  // (seats, client) of every address and user.
  std::set<std::pair<std::size_t, Client*>> ranked_;
};

// ---- request bodies ---------------------------------------------------------

struct BodyLimits {
  std::uint64_t max_body = 16 * 1024 * 1024;  // any body: past it 413
  std::uint64_t form = 256 * 1024;            // a signed-in session's, but uploads and the hub
  std::uint64_t anonymous = 8 * 1024;         // without a signed-in session: a sign-in form
  std::uint64_t realtime = 0;                 // the hub's polling requests (its maxPayload)
};

// What a request's head tells of its body.
struct BodyHead {
  std::optional<std::uint64_t> declared;  // Content-Length
  bool chunked = false;
  bool signed_in = false;  // a cookie whose signature holds and names a user
  bool realtime = false;   // a path of the real-time hub
  bool upload = false;     // a route that receives files
  bool may_upload = false;  // the session's flags allow that route
};

struct BodyVerdict {
  int refusal = 0;          // 403 or 413 before the body; 0 to read it
  std::uint64_t limit = 0;  // the most it may send
  // An upload its session may send: its declared length is held at once, so it is
  // refused before its body rather than half-way.
  bool hold_declared = false;
  bool may_use_kept = false;  // a small body of a signed-in session
};

// More than a sign-in form only from a signed-in session; more than the form limit
// only to the hub or to an upload route whose flag the session holds (403 without it).
BodyVerdict judge_body(const BodyLimits& limits, const BodyHead& head);

struct BudgetRules {
  std::uint64_t total = 64 * 1024 * 1024;
  // Of it, a part only the small bodies of signed-in sessions may use, so uploads,
  // polls and anonymous bodies never stop a cart save; one address or one user holds
  // a quarter of this part at most.
  std::uint64_t kept = 16 * 1024 * 1024;
  std::uint64_t per_address = 16 * 1024 * 1024;  // of the rest, one client address
};

// The body bytes being received on all connections at once. Counted with atomic
// counters as they arrive; a body's address and user are looked up once, under the
// lock, the first time it holds anything.
class BodyBudget {
 public:
  explicit BodyBudget(BudgetRules rules = {}) : rules_(rules) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;
  void set_rules(BudgetRules rules);

  struct From {
    std::string address;
    std::optional<long long> user;  // the signed-in user
    bool may_use_kept = false;
  };

  // What one client (an address or a user) holds.
  struct Share {
    std::atomic<std::uint64_t> general{0}, kept{0};
  };

  // What one body holds; given back by release() or when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(BodyBudget& budget, From from) : budget_(&budget), from_(std::move(from)) {}
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }

    // False, taking nothing, when `bytes` more fit nowhere it may take from.
    bool take(std::uint64_t bytes);
    void release();
    std::uint64_t held() const { return general_ + kept_; }

   private:
    friend class BodyBudget;
    BodyBudget* budget_ = nullptr;
    From from_;
    std::shared_ptr<Share> address_, user_;  // looked up at the first take
    std::uint64_t general_ = 0, kept_ = 0;
  };

  std::uint64_t held() const { return general_.load() + kept_.load(); }

 private:
  bool take_general(Hold& hold, std::uint64_t bytes);
  bool take_kept(Hold& hold, std::uint64_t bytes);
  // Under the lock: the shares of a body, and letting go of them.
  void look_up(const From& from, std::shared_ptr<Share>& address, std::shared_ptr<Share>& user);
  void forget(const From& from, std::shared_ptr<Share>& address, std::shared_ptr<Share>& user);

  BudgetRules rules_;
  std::atomic<std::uint64_t> general_{0}, kept_{0};
  std::mutex mutex_;  // the maps below
  std::unordered_map<std::string, std::shared_ptr<Share>> by_address_;
  std::unordered_map<long long, std::shared_ptr<Share>> by_user_;
};

}  // namespace pos::http::admission
