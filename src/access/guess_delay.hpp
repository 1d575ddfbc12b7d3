#pragma once
// Wrong passwords in a row from one key (a user, a client address, a typed name)
// earn a growing wait before that key's next check may run. The wait is kept here;
// the caller holds the request on a timer meanwhile, so no thread sleeps through it.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pos::access {

class GuessDelay {
 public:
  using Clock = std::chrono::steady_clock;

  // `free_failures` wrong passwords in a row cost no wait (typing slips); each one
  // after them doubles the wait, from 1 s up to `longest`.
  explicit GuessDelay(unsigned free_failures = 1, Clock::duration longest = std::chrono::seconds(30));
  // A key whose last wrong password is older than this starts afresh.
  static constexpr std::chrono::minutes kForgetAfter{10};
  // Keys remembered at most; past it the oldest give way, so a flood of new keys
  // (names nobody has) holds no more memory than this.
  static constexpr std::size_t kMaxKeys = 10000;

  Clock::duration wait_after(unsigned failures) const;
  Clock::duration longest() const { return longest_; }

  // When `key`'s next check may run (at or before `now`: at once), or nullopt when
  // one of its checks is already held back or it would have to wait longer than
  // `hold_at_most` (the caller refuses this one at once).
  std::optional<Clock::time_point> admit(const std::string& key, Clock::time_point now,
                                         Clock::duration hold_at_most = Clock::duration::max());
  // When `key`'s next check may run, but `hold_at_most` from now at the latest:
  // never refuses, and holds nothing back for later requests of the key.
  Clock::time_point ready(const std::string& key, Clock::time_point now, Clock::duration hold_at_most);
  // How long until `key`'s next check may run: zero when it may run now.
  Clock::duration wait_left(const std::string& key, Clock::time_point now);
  // Whether `key` has a wrong password not yet forgotten.
  bool failed_lately(const std::string& key, Clock::time_point now);
  void failed(const std::string& key, Clock::time_point now);
  void succeeded(const std::string& key);

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point held_until{};
  };
  // The key's live record, or nullptr (a forgotten one is dropped here).
  Record* live(const std::string& key, Clock::time_point now);
  void make_room(Clock::time_point now);

  const unsigned free_failures_;
  const Clock::duration longest_;
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

// Wrong passwords typed on a marked device, counted per device and user: only that
// user's success on the device clears them, so whoever else signs in there cannot
// wipe them out. While they hold a wait the device gives that user no precedence:
// the sign-in goes the ordinary way, by its address's and its name's records, which
// count the same failures, so the device never guesses faster than a browser
// without it. A user that has not failed on it keeps the device's precedence.
class DeviceFailures {
 public:
  using Clock = GuessDelay::Clock;
  explicit DeviceFailures(unsigned free_failures) : delay_(free_failures) {}

  // Whether a sign-in of `user` on `device` may go before the others, now.
  bool may_go_first(const std::string& device, long long user, Clock::time_point now) {
    return delay_.wait_left(key(device, user), now) == Clock::duration::zero();
  }
  void failed(const std::string& device, long long user, Clock::time_point now) {
    delay_.failed(key(device, user), now);
  }
  void succeeded(const std::string& device, long long user) { delay_.succeeded(key(device, user)); }

 private:
  static std::string key(const std::string& device, long long user) { return device + "/" + std::to_string(user); }
  GuessDelay delay_;
};

}  // namespace pos::access
