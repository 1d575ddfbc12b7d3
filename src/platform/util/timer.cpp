/*
 * Runs jobs at their due times on one thread of its own. at inserts into a time-ordered multimap
 * under the mutex and wakes the thread. The thread sleeps until the earliest time, takes that job
 * out and runs it unlocked. stop drops pending jobs and joins the thread.
 */
#include "platform/util/timer.hpp"

#include "platform/util/log.hpp"

#include <exception>

namespace pos {

Timer::Timer() : thread_([this] { run(); }) {}

Timer::~Timer() { stop(); }

void Timer::at(Clock::time_point when, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.emplace(when, std::move(job));
  }
  wake_.notify_one();
}

void Timer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Timer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (jobs_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = jobs_.begin();
    // After any wake, whether from a new job or a spurious one, the earliest job is looked at
    // again, so an earlier job added meanwhile goes first.
    if (Clock::now() < first->first) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    auto job = std::move(first->second);
    jobs_.erase(first);
    // The lock is released while the job runs, so a job may call at without blocking.
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log_line("Unhandled error in timer: ", e.what());
    }
    lock.lock();
  }
}

}  // namespace pos
