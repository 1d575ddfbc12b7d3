#pragma once
// Who may hold what on the listener: the open connections (their seats), the body a
// request may send (judged from its head) and the bodies being received at once (the
// body budget). Pure bookkeeping under a lock, any thread; the listener (`server.cpp`)
// reports what each connection does and carries out the verdicts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
enum class Phase {
  fresh,           // accepted, nothing received yet
  head,            // a request head being received
  body,            // a request body of a signed-in session being received
  anonymous_body,  // a request body without a signed-in session: it may give way like a head
  busy,            // a request being answered
  idle,            // kept alive between requests
  refused,         // answered with a refusal; what the client still sends is dropped
  websocket,       // taken over by the real-time hub
};

struct SeatRules {
  std::size_t max_total = 4096;
  std::size_t max_per_address = 512;
  // The first byte of a new connection, and a request head once begun.
  Clock::duration head_time = std::chrono::seconds(5);
  // A body (or the input dropped after a refusal) that brings less than
  // `kProgressStep` in this time has stalled.
  Clock::duration stall_time = std::chrono::seconds(5);
};

// What a body must bring in each `stall_time` to be making progress.
inline constexpr std::uint64_t kProgressStep = 4 * 1024;

class Seats;

// One connection's seat, held by its socket (and then by its WebSocket); given back
// when the last copy goes. Its calls come from the connection's own strand.
class Seat {
 public:
  Seat(Seats& seats, std::uint64_t id) : seats_(seats), id_(id) {}
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  // How its connection is closed when it gives way or overruns its time; called at
  // most once, from whichever thread decided, outside the bookkeeping's lock.
  void on_cut(std::function<void()> cut);
  void enter(Phase phase, Clock::time_point now = Clock::now());
  // The connection waits for more input: a request answered makes it idle.
  void reading();
  // Bytes of a body (or of the input dropped after a refusal) arrived.
  void received(std::uint64_t bytes, Clock::time_point now = Clock::now());

 private:
  Seats& seats_;
  const std::uint64_t id_;
};

// The open connections, in all and per client address. A new connection past its
// address's bound takes the seat of that address's connection that has done nothing
// the longest (idle between requests, silent, still sending its head: the one least
// likely to be used again at once); past the bound in all, of the address holding
// the most seats, so no set of addresses keeps a new one out. Only when there is
// none doing nothing is it refused.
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

  // The connections past their time (silent, a head begun too long ago, a body
  // stalled), counted out already: the caller closes each.
  std::vector<std::function<void()>> overdue(Clock::time_point now = Clock::now());

  std::size_t open() const;
  std::size_t open_from(const std::string& address) const;

 private:
  friend class Seat;
  struct Entry {
    std::string address;
    Phase phase = Phase::fresh;
    Clock::time_point since;  // of the phase; of a body's last progress
    std::uint64_t progress = 0;  // bytes since then
    std::function<void()> cut;
  };
  struct Address {
    std::size_t seats = 0;
    // (since, seat id) of its connections doing nothing, the longest first.
    std::set<std::pair<Clock::time_point, std::uint64_t>> doing_nothing;
  };

  static bool does_nothing(const Entry& e);
  // Keeps `ranked_` in step around a change of an address's counts.
  void unrank(const std::string& address, const Address& a);
  void rank(const std::string& address, const Address& a);
  void update(std::uint64_t id, const std::function<void(Entry&)>& change);
  // Takes the entry out of every count; gives its cut. Under the lock.
  std::function<void()> remove(std::uint64_t id);

  mutable std::mutex mutex_;
  SeatRules rules_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::map<std::string, Address, std::less<>> addresses_;
  // (seats, address) of the addresses that have a connection doing nothing.
  std::set<std::pair<std::size_t, std::string>> ranked_;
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

// The body bytes being received on all connections at once.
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
    BodyBudget* budget_ = nullptr;
    From from_;
    std::uint64_t general_ = 0, kept_ = 0;
  };

  std::uint64_t held() const;

 private:
  // Each under the lock: false, taking nothing, when it does not fit.
  bool take_general(const From& from, std::uint64_t bytes);
  bool take_kept(const From& from, std::uint64_t bytes);
  void give_back(const From& from, std::uint64_t general, std::uint64_t kept);

  mutable std::mutex mutex_;
  BudgetRules rules_;
  std::uint64_t general_ = 0, kept_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> general_by_address_, kept_by_address_;
  std::map<long long, std::uint64_t> kept_by_user_;
};

}  // namespace pos::http::admission
