/*
 * Keeps per-key failure records behind one mutex. failed and succeeded change them; admit, ready,
 * wait_left and failed_lately read the wait they imply, each first dropping a record older than
 * kForgetAfter. Only admit reserves the key's single held check through held_until.
 */
#include "access/guess_delay.hpp"

#include <algorithm>

namespace pos::access {

GuessDelay::GuessDelay(unsigned free_failures, Clock::duration longest)
    : free_failures_(free_failures), longest_(longest) {}

// With five free failures: five give zero, the sixth 1 s, the seventh 2 s, the eighth 4 s, each
// capped at longest_; the shift stops at 16, so a huge count cannot overflow.
GuessDelay::Clock::duration GuessDelay::wait_after(unsigned failures) const {
  if (failures <= free_failures_) return Clock::duration::zero();
  const unsigned doublings = std::min(failures - free_failures_ - 1, 16u);
  return std::min<Clock::duration>(std::chrono::seconds(1) * (1LL << doublings), longest_);
}

GuessDelay::Record* GuessDelay::live(const std::string& key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end()) return nullptr;
  if (now - it->second.last_failure > kForgetAfter) {
    records_.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::optional<GuessDelay::Clock::time_point> GuessDelay::admit(const std::string& key, Clock::time_point now,
                                                               Clock::duration hold_at_most) {
  std::lock_guard lock(mutex_);
  Record* r = live(key, now);
  if (!r) return now;
  // One held check per key at most: a flood of them waits nowhere.
  if (r->held_until > now) return std::nullopt;
  const auto ready = r->last_failure + wait_after(r->failures);
  if (ready <= now) return now;
  // A wait longer than hold_at_most is refused rather than held, and held_until is left untouched.
  if (ready - now > hold_at_most) return std::nullopt;
  r->held_until = ready;
  return ready;
}

GuessDelay::Clock::time_point GuessDelay::ready(const std::string& key, Clock::time_point now,
                                                Clock::duration hold_at_most) {
  std::lock_guard lock(mutex_);
  Record* r = live(key, now);
  if (!r) return now;
  const auto ready = r->last_failure + wait_after(r->failures);
  if (ready <= now) return now;
  // Clamped instead of refused, and held_until is not set, so many callers may get the same time.
  return ready - now > hold_at_most ? now + hold_at_most : ready;
}

GuessDelay::Clock::duration GuessDelay::wait_left(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Record* r = live(key, now);
  if (!r) return Clock::duration::zero();
  // An admitted held check counts too, so the reported wait covers it.
  const auto ready = std::max(r->held_until, r->last_failure + wait_after(r->failures));
  return ready > now ? ready - now : Clock::duration::zero();
}

bool GuessDelay::failed_lately(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return live(key, now) != nullptr;
}

void GuessDelay::make_room(Clock::time_point now) {
  // Cleanup runs only once the map is full: expired records go first, and if none expired, the
  // single oldest by last failure is evicted.
  if (records_.size() < kMaxKeys) return;
  std::erase_if(records_, [&](const auto& entry) { return now - entry.second.last_failure > kForgetAfter; });
  if (records_.size() < kMaxKeys) return;
  auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    return a.second.last_failure < b.second.last_failure;
  });
  records_.erase(oldest);
}

void GuessDelay::failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Record* r = live(key, now);
  if (!r) {
    make_room(now);
    r = &records_[key];
  }
  // Each failure restarts the forget window from now.
  ++r->failures;
  r->last_failure = now;
}

void GuessDelay::succeeded(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Success forgets the key's whole count, not just one failure.
  records_.erase(key);
}

}  // namespace pos::access
