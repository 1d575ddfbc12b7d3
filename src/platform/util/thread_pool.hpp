#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pos {
// Fixed set of worker threads fed from one queue; blocking work (database, mail,
// spreadsheets) runs here instead of on the socket threads. A job goes straight to
// the thread that went idle last (its stack and caches are still warm, and the
// others sleep on); it waits in the queue only while every thread is busy.
class ThreadPool {
 public:
  // max_waiting bounds the jobs waiting for a thread (0: no bound); only try_post
  // observes it.
  explicit ThreadPool(unsigned threads, std::size_t max_waiting = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  // False, leaving `job` untouched, when max_waiting jobs already wait.
  bool try_post(std::function<void()>& job);
  void stop();

 private:
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;
    bool has_job = false;
  };
  // Hands `job` to an idle thread or queues it; the lock is held and released here.
  void dispatch(std::unique_lock<std::mutex>& lock, std::function<void()>& job);
  void run();
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Idle*> idle_;  // the last one went idle last
  std::vector<std::thread> threads_;
  std::size_t max_waiting_ = 0;
  bool stopping_ = false;
};
}  // namespace pos
