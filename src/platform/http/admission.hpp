#pragma once
// Who may hold what on the listener: the open connections (their seats). Pure
// bookkeeping under one lock, any thread; the listener (`server.cpp`) reports what
// each connection does and carries out the verdicts (closing a connection).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pos::http::admission {

using Clock = std::chrono::steady_clock;

// What a connection is doing, as its reads show.
enum class Phase {
  fresh,      // accepted, nothing received yet
  head,       // a request head being received
  body,       // a request body being received
  busy,       // a request being answered
  idle,       // kept alive between requests
  refused,    // answered with a refusal; what the client still sends is dropped
  websocket,  // taken over by the real-time hub
};

struct SeatRules {
  std::size_t max_total = 4096;
  std::size_t max_per_address = 512;
  // The first byte of a new connection, and a request head once begun.
  Clock::duration head_time = std::chrono::seconds(5);
};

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

  // The connections past their time (silent, or a head begun too long ago), counted
  // out already: the caller closes each.
  std::vector<std::function<void()>> overdue(Clock::time_point now = Clock::now());

  std::size_t open() const;
  std::size_t open_from(const std::string& address) const;

 private:
  friend class Seat;
  struct Entry {
    std::string address;
    Phase phase = Phase::fresh;
    Clock::time_point since;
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

}  // namespace pos::http::admission
