#include "platform/util/thread_pool.hpp"

#include "platform/util/log.hpp"

#include <algorithm>
#include <exception>

namespace pos {
ThreadPool::ThreadPool(unsigned threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::dispatch(std::unique_lock<std::mutex>& lock, std::function<void()>& job) {
  if (idle_.empty()) {
    jobs_.push_back(std::move(job));
    return;
  }
  Idle* worker = idle_.back();
  idle_.pop_back();
  worker->job = std::move(job);
  worker->has_job = true;
  lock.unlock();
  worker->wake.notify_one();
}

void ThreadPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  dispatch(lock, job);
}

bool ThreadPool::try_post(std::function<void()>& job) {
  std::unique_lock lock(mutex_);
  if (idle_.empty() && max_waiting_ != 0 && jobs_.size() >= max_waiting_) return false;
  dispatch(lock, job);
  return true;
}

void ThreadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (Idle* worker : idle_) worker->wake.notify_one();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ThreadPool::run() {
  Idle me;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        if (stopping_) return;
        idle_.push_back(&me);
        me.wake.wait(lock, [&] { return me.has_job || stopping_; });
        if (!me.has_job) {
          // Stopping with nothing handed over: what is still queued is left to the others.
          idle_.erase(std::remove(idle_.begin(), idle_.end(), &me), idle_.end());
          if (jobs_.empty()) return;
          continue;
        }
        job = std::move(me.job);
        me.has_job = false;
      }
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
