#include "platform/util/fair_lane.hpp"

#include "platform/util/log.hpp"

#include <exception>

namespace pos {

FairLane::FairLane(unsigned threads, std::size_t most, std::size_t most_per_key)
    : most_(most), most_per_key_(most_per_key) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

FairLane::~FairLane() { stop(); }

bool FairLane::reserve(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (stopping_ || held_ >= most_) return false;
  Key& k = keys_[key];
  if (k.held >= most_per_key_) return false;
  ++k.held;
  ++held_;
  return true;
}

void FairLane::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second.held == 0) return;
  --held_;
  if (--it->second.held == 0 && it->second.queued.empty()) keys_.erase(it);
}

void FairLane::post(const std::string& key, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    Key& k = keys_[key];
    if (k.queued.empty()) turns_.push_back(key);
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
    std::string key;
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !turns_.empty() || stopping_; });
      if (turns_.empty()) return;  // stopping, and nothing is left to run
      key = std::move(turns_.front());
      turns_.pop_front();
      Key& k = keys_[key];
      job = std::move(k.queued.front());
      k.queued.pop_front();
      if (!k.queued.empty()) turns_.push_back(key);
    }
    try {
      job();
    } catch (const std::exception& e) {
      log_line("Unhandled error in lane: ", e.what());
    } catch (...) {
      log_line("Unhandled error in lane");
    }
    release(key);
  }
}

}  // namespace pos
