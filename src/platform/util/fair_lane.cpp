#include "platform/util/fair_lane.hpp"

#include "platform/util/log.hpp"

#include <algorithm>
#include <exception>

namespace pos {

FairLane::FairLane(unsigned threads, std::size_t most, std::size_t most_per_key, std::size_t kept)
    : most_(most), most_per_key_(most_per_key), most_ordinary_(most - std::min(kept, most)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

FairLane::~FairLane() { stop(); }

std::optional<FairLane::Place> FairLane::reserve(const std::string& key, bool first) {
  Place place{key, first};
  std::lock_guard lock(mutex_);
  if (stopping_ || held_ >= most_ || (!first && held_ordinary_ >= most_ordinary_)) return std::nullopt;
  Key& k = keys_[slot(place)];
  if (k.held >= most_per_key_) return std::nullopt;
  ++k.held;
  ++held_;
  if (!first) ++held_ordinary_;
  return place;
}

void FairLane::release(const Place& place) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(slot(place));
  if (it == keys_.end() || it->second.held == 0) return;
  --held_;
  if (!place.first) --held_ordinary_;
  if (--it->second.held == 0 && it->second.queued.empty()) keys_.erase(it);
}

void FairLane::post(const Place& place, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    std::string s = slot(place);
    Key& k = keys_[s];
    if (k.queued.empty()) (place.first ? first_turns_ : turns_).push_back(s);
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
      wake_.wait(lock, [&] { return !first_turns_.empty() || !turns_.empty() || stopping_; });
      auto& turns = first_turns_.empty() ? turns_ : first_turns_;
      if (turns.empty()) return;  // stopping, and nothing is left to run
      std::string s = std::move(turns.front());
      turns.pop_front();
      Key& k = keys_[s];
      job = std::move(k.queued.front());
      k.queued.pop_front();
      if (!k.queued.empty()) turns.push_back(s);
      place = Place{s.substr(1), s.front() == '1'};
    }
    try {
      job();
    } catch (const std::exception& e) {
      log_line("Unhandled error in lane: ", e.what());
    } catch (...) {
      log_line("Unhandled error in lane");
    }
    release(place);
  }
}

}  // namespace pos
