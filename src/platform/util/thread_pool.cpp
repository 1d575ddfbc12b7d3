#include "platform/util/thread_pool.hpp"

#include "platform/util/log.hpp"

#include <exception>

namespace pos {
ThreadPool::ThreadPool(unsigned threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool ThreadPool::try_post(std::function<void()>& job) {
  {
    std::lock_guard lock(mutex_);
    if (max_waiting_ != 0 && jobs_.size() >= max_waiting_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log_line("Unhandled error in worker: ", e.what());
    } catch (...) {
      log_line("Unhandled error in worker");
    }
  }
}
}  // namespace pos
