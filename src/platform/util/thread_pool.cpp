/*
 * Runs jobs on a fixed set of threads that share one mutex. dispatch hands a job to the thread
 * that went idle last or queues it in jobs_. Keyed jobs wait per key in keys_, and serve moves
 * them on while the key's running plus kept jobs stay below share_; with no idle thread it queues
 * a placeholder turn instead. run takes queued tasks, expands turns through take and serve, and
 * after each keyed job calls finished to give its place back. owner_ is shared with keep_share's
 * releasers so they can reach the pool, or find it gone.
 */
#include "platform/util/thread_pool.hpp"

#include "platform/util/log.hpp"

#include <algorithm>
#include <exception>

#include <sys/resource.h>
#include <unistd.h>

namespace pos {
// owner_ points at the pool before any thread starts. Zero threads becomes one, and a share of 0
// becomes the thread count.
ThreadPool::ThreadPool(unsigned threads, std::size_t max_waiting, std::size_t share, int nice, std::size_t key_queue)
    : max_waiting_(max_waiting), key_queue_(key_queue) {
  owner_->pool = this;
  if (threads == 0) threads = 1;
  share_ = share == 0 ? threads : share;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, nice] {
      // On Linux the niceness of one thread is set through its own id, starting from
      // the one it inherited.
      if (nice != 0) {
        // Example: with nice 5 and an inherited niceness of 16, the thread gets min(19, 21) = 19.
        const auto self = static_cast<id_t>(gettid());
        if (setpriority(PRIO_PROCESS, self, std::min(19, getpriority(PRIO_PROCESS, self) + nice)) != 0)
          log_line("Could not lower a worker thread's priority");
      }
      run();
    });
}

ThreadPool::~ThreadPool() {
  stop();
  std::lock_guard lock(owner_->mutex);
  owner_->pool = nullptr;
}

void ThreadPool::dispatch(std::unique_lock<std::mutex>& lock, Task& task) {
  if (idle_.empty()) {
    jobs_.push_back(std::move(task));
    return;
  }
  // The lock is let go before the notify, so the woken thread does not block on it; the thread
  // checks has_job under the lock it retakes in wait.
  Idle* worker = idle_.back();
  idle_.pop_back();
  worker->task = std::move(task);
  worker->has_job = true;
  lock.unlock();
  worker->wake.notify_one();
}

void ThreadPool::post(std::function<void()> job) {
  Task task{std::move(job)};
  std::unique_lock lock(mutex_);
  dispatch(lock, task);
}

bool ThreadPool::try_post(std::function<void()>& job) {
  std::unique_lock lock(mutex_);
  // Refuses only when no thread is idle and the queue is full; job is moved only after the check,
  // so a refused caller still holds it.
  if (idle_.empty() && max_waiting_ != 0 && jobs_.size() >= max_waiting_) return false;
  Task task{std::move(job)};
  dispatch(lock, task);
  return true;
}

bool ThreadPool::post(const std::string& key, std::function<void()> job, std::function<bool()> gone) {
  std::vector<Waiting> dropped;  // destroyed after the lock is let go
  std::lock_guard lock(mutex_);
  auto& k = keys_[key];
  if (key_queue_ != 0 && k.waiting.size() >= key_queue_) return false;
  k.waiting.push_back(Waiting{std::move(job), std::move(gone)});
  // serve starts the job now, queues the key's turn, or leaves the job waiting while the share is
  // full.
  serve(key, dropped);
  return true;
}

std::function<void()> ThreadPool::keep_share(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // The kept place is counted under the pool lock. The releaser calls finished while holding
    // owner's mutex, which the destructor takes to clear pool, so a late call sees null.
    ++keys_[key].kept;
  }
  // call_once makes later calls of the releaser, or of its copies, do nothing.
  auto once = std::make_shared<std::once_flag>();
  return [owner = owner_, once, key] {
    std::call_once(*once, [&] {
      std::lock_guard lock(owner->mutex);
      if (owner->pool) owner->pool->finished(key, &Key::kept);
    });
  };
}


bool ThreadPool::take(Key& k, const std::string& key, Task& task, std::vector<Waiting>& dropped) {
  while (!k.waiting.empty()) {
    Waiting next = std::move(k.waiting.front());
    k.waiting.pop_front();
    // gone is asked under the pool lock; dropped jobs are moved out so that their destructors run
    // after the lock is released.
    if (next.gone && next.gone()) {
      dropped.push_back(std::move(next));
      continue;
    }
    ++k.running;
    task = Task{std::move(next.job), key, true};
    return true;
  }
  return false;
}

void ThreadPool::serve(const std::string& key, std::vector<Waiting>& dropped) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  Key& k = it->second;
  // in_turn keeps a key from having two turns queued at once. Example: share 2, one job running,
  // three waiting and two idle threads: one job is handed over, running reaches 2, and the rest
  // wait.
  while (!k.in_turn && !k.waiting.empty() && k.running + k.kept < share_) {
    if (idle_.empty()) {
      // Its turn comes after what is queued already, one job a turn.
      jobs_.push_back(Task{{}, key, true});
      k.in_turn = true;
      break;
    }
    Task task;
    // take returns false when every waiting job's client has left.
    if (!take(k, key, task, dropped)) break;
    Idle* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    worker->has_job = true;
    worker->wake.notify_one();
  }
  // A key with nothing running, kept, waiting or queued is erased, so keys_ holds only keys with
  // work.
  if (k.running == 0 && k.kept == 0 && k.waiting.empty() && !k.in_turn) keys_.erase(it);
}

void ThreadPool::finished(const std::string& key, std::size_t Key::*place) {
  std::vector<Waiting> dropped;
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  // place names which counter to lower, running or kept; a key already erased is ignored.
  --(it->second.*place);
  serve(key, dropped);
}

void ThreadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    // Only the first call stops; idle threads are woken so they drain the queue and exit.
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
    Task task;
    std::vector<Waiting> dropped;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!jobs_.empty()) {
          Task next = std::move(jobs_.front());
          jobs_.pop_front();
          // A turn is a keyed task with an empty job. Unkeyed tasks, and keyed jobs already taken,
          // run as they are.
          if (!next.keyed || next.job) {
            task = std::move(next);
            break;
          }
          // A key's turn: its next job, and its next turn while it has room.
          auto it = keys_.find(next.key);
          // A turn whose key has been erased is skipped.
          if (it == keys_.end()) continue;
          it->second.in_turn = false;
          // in_turn is cleared before serve, so serve may queue the key's next turn while it still
          // has room.
          const bool taken = take(it->second, next.key, task, dropped);
          serve(next.key, dropped);
          if (taken) break;
          continue;
        }
        if (stopping_) return;
        // me lives on this thread's stack and stays in idle_ only while it waits.
        idle_.push_back(&me);
        me.wake.wait(lock, [&] { return me.has_job || stopping_; });
        if (!me.has_job) {
          // Stopping with nothing handed over: what is still queued is left to the others.
          idle_.erase(std::remove(idle_.begin(), idle_.end(), &me), idle_.end());
          if (jobs_.empty()) return;
          continue;
        }
        task = std::move(me.task);
        me.has_job = false;
        break;
      }
    }
    // Jobs dropped because their clients left are destroyed here, outside the lock.
    dropped.clear();
    try {
      task.job();
    } catch (const std::exception& e) {
      log_line("Unhandled error in worker: ", e.what());
    } catch (...) {
      log_line("Unhandled error in worker");
    }
    // Runs after the job even when it threw, since both catches let control reach here, so the
    // key's place is given back.
    if (task.keyed) finished(task.key, &Key::running);
  }
}
}  // namespace pos
