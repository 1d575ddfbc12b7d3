#include "access/guess_delay.hpp"

#include <algorithm>

namespace pos::access {

GuessDelay::Clock::duration GuessDelay::wait_after(unsigned failures) {
  if (failures < 2) return Clock::duration::zero();
  const unsigned doublings = std::min(failures - 2, 16u);
  return std::min<Clock::duration>(std::chrono::seconds(1) * (1LL << doublings), kLongest);
}

std::optional<GuessDelay::Clock::time_point> GuessDelay::admit(long long user, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(user);
  if (it == records_.end()) return now;
  Record& r = it->second;
  if (now - r.last_failure > kForgetAfter) {
    records_.erase(it);
    return now;
  }
  // One held check per user at most: a flood of them waits nowhere.
  if (r.held_until > now) return std::nullopt;
  const auto ready = r.last_failure + wait_after(r.failures);
  if (ready > now) r.held_until = ready;
  return std::max(ready, now);
}

void GuessDelay::failed(long long user, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Record& r = records_[user];
  if (r.failures > 0 && now - r.last_failure > kForgetAfter) r.failures = 0;
  ++r.failures;
  r.last_failure = now;
}

void GuessDelay::succeeded(long long user) {
  std::lock_guard lock(mutex_);
  records_.erase(user);
}

}  // namespace pos::access
