/*
 * Runs callbacks on one thread at their due times, ordered by time and then by the id each task
 * got when it was scheduled. at and cancel may be called from any thread under the one mutex. The
 * thread releases that mutex while a callback runs, so a callback can schedule or cancel tasks
 * itself. stop empties both maps and ends the loop.
 */
#include "platform/realtime/scheduler.hpp"

#include "platform/util/log.hpp"

#include <exception>

namespace pos::realtime {

// thread_ is the last member, so the mutex, maps and flags exist before run starts.
Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::~Scheduler() { stop(); }

Scheduler::TaskId Scheduler::at(Clock::time_point when, std::function<void()> fn) {
  TaskId id;
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return 0;
    id = next_id_++;
    auto it = queue_.emplace(std::make_pair(when, id), std::move(fn)).first;
    due_.emplace(id, when);
    earliest = it == queue_.begin();
  }
  // Only a new earliest task shortens run's wait, so only then is the thread woken.
  if (earliest) wake_.notify_one();
  return id;
}

void Scheduler::cancel(TaskId id) {
  std::lock_guard lock(mutex_);
  auto it = due_.find(id);
  if (it == due_.end()) return;
  queue_.erase({it->second, id});
  due_.erase(it);
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    due_.clear();
  }
  wake_.notify_all();
  if (!thread_.joinable()) return;
  // A thread cannot join itself, which is why a stop from a task detaches instead.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // stopped from one of its own tasks
  else
    thread_.join();
}

void Scheduler::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    const Clock::time_point due = first->first.first;  // a copy: the entry may be cancelled while waiting
    if (due > Clock::now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    auto fn = std::move(first->second);
    due_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      log_line("realtime: timer task failed: ", e.what());
    }
    lock.lock();
  }
}

}  // namespace pos::realtime
