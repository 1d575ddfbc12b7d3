/*
 * Runs keyed jobs on a fixed pool of threads, with one mutex guarding all shared state. A caller
 * first takes a place with reserve, then either posts its job or releases the place. Each job is
 * queued under a slot, which is the rank's digit followed by the key. A worker takes the front
 * slot of the highest rank that has work, runs one of its jobs, puts the slot at the back if more
 * jobs wait, and then releases the place.
 */
#include "platform/util/fair_lane.hpp"

#include "platform/util/log.hpp"

#include <algorithm>
#include <exception>

namespace pos {

FairLane::FairLane(unsigned threads, std::size_t most, std::size_t most_per_key, std::size_t kept_first,
                   std::size_t kept_foremost)
    : most_per_key_(most_per_key) {
  // The clamps keep the subtractions from wrapping. For example, most 10, kept_foremost 2 and
  // kept_first 3 give limits of {5, 8, 10}.
  kept_foremost = std::min(kept_foremost, most);
  kept_first = std::min(kept_first, most - kept_foremost);
  most_up_to_ = {most - kept_foremost - kept_first, most - kept_foremost, most};
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

FairLane::~FairLane() { stop(); }

bool FairLane::holds_any(const std::string& key) const {
  for (std::size_t r = 0; r < kRanks; ++r) {
    auto it = keys_.find(slot(key, static_cast<Rank>(r)));
    if (it != keys_.end() && it->second.held > 0) return true;
  }
  return false;
}

// With limits {5, 8, 10}, an ordinary job is checked against all three running sums, while a
// foremost job is checked only against the total.
bool FairLane::room_for(Rank rank) const {
  std::size_t held = 0;
  for (std::size_t r = 0; r < kRanks; ++r) {
    held += held_[r];
    // Each rank's jobs and those below it stay within their share, so the places
    // kept for the ranks above remain free.
    if (r >= index(rank) && held >= most_up_to_[r]) return false;
  }
  return true;
}

std::optional<FairLane::Place> FairLane::reserve(const std::string& key, Rank rank) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  // Only the returned Place tells the caller about the downgrade.
  if (rank == Rank::first && holds_any(key)) rank = Rank::ordinary;
  if (!room_for(rank)) return std::nullopt;
  Key& k = keys_[slot(key, rank)];
  if (k.held >= most_per_key_) return std::nullopt;
  ++k.held;
  ++held_[index(rank)];
  return Place{key, rank};
}

void FairLane::release(const Place& place) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(slot(place.key, place.rank));
  // An unknown or already-empty slot is ignored, so a second release changes nothing.
  if (it == keys_.end() || it->second.held == 0) return;
  --held_[index(place.rank)];
  // The entry stays while it still has queued jobs, because run looks the slot up again.
  if (--it->second.held == 0 && it->second.queued.empty()) keys_.erase(it);
}

void FairLane::post(const Place& place, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    std::string s = slot(place.key, place.rank);
    Key& k = keys_[s];
    // A slot enters its rank's turns only when its queue was empty, so it appears there at most
    // once.
    if (k.queued.empty()) turns_[index(place.rank)].push_back(s);
    k.queued.push_back(std::move(job));
  }
  wake_.notify_one();
}

void FairLane::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void FairLane::run() {
  for (;;) {
    Place place;
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      auto highest = [&]() -> std::deque<std::string>* {
        for (std::size_t r = kRanks; r-- > 0;)
          if (!turns_[r].empty()) return &turns_[r];
        return nullptr;
      };
      wake_.wait(lock, [&] { return highest() || stopping_; });
      auto* turns = highest();
      // Stopping ends a worker only once every rank's turns are empty.
      if (!turns) return;  // stopping, and nothing is left to run
      std::string s = std::move(turns->front());
      turns->pop_front();
      Key& k = keys_[s];
      job = std::move(k.queued.front());
      k.queued.pop_front();
      if (!k.queued.empty()) turns->push_back(s);
      // This reverses slot(): the digit gives the rank and the rest is the key.
      place = Place{s.substr(1), static_cast<Rank>(s.front() - '0')};
    }
    try {
      job();
    } catch (const std::exception& e) {
      log_line("Unhandled error in lane: ", e.what());
    } catch (...) {
      log_line("Unhandled error in lane");
    }
    // The place is freed even when the job threw.
    release(place);
  }
}

}  // namespace pos
