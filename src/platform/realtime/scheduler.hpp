#pragma once
// One thread that runs callbacks at given times: the hub's pings, ping deadlines and
// connect deadlines. Callbacks must be short; they run on this thread, one at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pos::realtime {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using TaskId = std::uint64_t;  // 0 is never a task

  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  TaskId at(Clock::time_point when, std::function<void()> fn);
  TaskId after(std::chrono::milliseconds delay, std::function<void()> fn) {
    return at(Clock::now() + delay, std::move(fn));
  }
  // A task already running is not interrupted; a cancelled or finished id is ignored.
  void cancel(TaskId id);
  // Drops pending tasks and joins the thread; idempotent.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, TaskId>, std::function<void()>> queue_;
  std::unordered_map<TaskId, Clock::time_point> due_;
  TaskId next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pos::realtime
