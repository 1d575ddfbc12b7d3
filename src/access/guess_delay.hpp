#pragma once
// Wrong passwords in a row from one user earn a growing wait before that
// user's next check may run. The wait is kept here; the caller holds the request
// on a timer meanwhile, so no thread sleeps through it.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace pos::access {

class GuessDelay {
 public:
  using Clock = std::chrono::steady_clock;

  // The wait after `failures` wrong passwords in a row: none after the first
  // (a typing slip), then 1 s doubling up to kLongest.
  static constexpr std::chrono::seconds kLongest{30};
  // A user whose last wrong password is older than this starts afresh.
  static constexpr std::chrono::minutes kForgetAfter{10};
  static Clock::duration wait_after(unsigned failures);

  // When `user`'s next check may run (at or before `now`: at once), or nullopt
  // when one of its checks is already held back (the caller refuses this one).
  std::optional<Clock::time_point> admit(long long user, Clock::time_point now);
  void failed(long long user, Clock::time_point now);
  void succeeded(long long user);

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point held_until{};
  };
  std::mutex mutex_;
  std::map<long long, Record> records_;
};

}  // namespace pos::access
