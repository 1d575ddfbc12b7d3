#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pos {
// Fixed set of worker threads fed from one queue; blocking work (database, mail,
// spreadsheets) runs here instead of on the socket threads. A job goes straight to
// the thread that went idle last (its stack and caches are still warm, and the
// others sleep on); it waits in the queue only while every thread is busy.
//
// A job may belong to a client (its key): at most `share` jobs of one key run at
// once, so no client holds every thread. A key's jobs past its share wait, in the
// order they came, without holding a thread; as its running ones finish, the key
// takes a turn in the queue like any job, one job a turn, so a client with a backlog
// never stands before another client's first job for longer than one job of its own.
// A running job may keep its place in the share past its end (`keep_share`: its
// answer is still being taken, say), and a key's waiting jobs may be bounded.
class ThreadPool {
 public:
  // max_waiting bounds the jobs waiting for a thread (0: no bound); only try_post
  // observes it. share: the jobs of one key running at once (0: as many as threads).
  // nice: added to the threads' scheduling niceness (at most 19 on Linux; above 0
  // they yield the processors to the process's other threads when those have work).
  // key_queue: the jobs of one key waiting at once (0: no bound); past it post refuses.
  explicit ThreadPool(unsigned threads, std::size_t max_waiting = 0, std::size_t share = 0, int nice = 0,
                      std::size_t key_queue = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  // False, leaving `job` untouched, when max_waiting jobs already wait.
  bool try_post(std::function<void()>& job);
  // A job of the client `key`, run within the key's share. `gone`, when given, is
  // asked as a thread is about to take the job: true drops it unrun (its client has
  // left), and the key's next job takes its place. False, dropping nothing and
  // leaving `job` unrun, when `key_queue` of the key's jobs wait already.
  bool post(const std::string& key, std::function<void()> job, std::function<bool()> gone = {});
  // Called by a running job of `key`: its place in the key's share stays taken after
  // the job ends, until the function returned is called (once; later calls, and calls
  // after the pool is gone, do nothing).
  std::function<void()> keep_share(const std::string& key);
  // Runs what is queued (the keys' waiting jobs too, within their shares; those
  // whose clients have left are dropped), then joins the threads.
  void stop();

 private:
  // What a thread runs: a job, of a key or of none.
  struct Task {
    std::function<void()> job;
    std::string key;  // empty: no key's share to give back
    bool keyed = false;
  };
  struct Idle {
    std::condition_variable wake;
    Task task;
    bool has_job = false;
  };
  struct Waiting {
    std::function<void()> job;
    std::function<bool()> gone;
  };
  struct Key {
    std::size_t running = 0;  // taken by a thread and not finished
    std::size_t kept = 0;     // places kept by jobs that ended (keep_share)
    std::deque<Waiting> waiting;
    bool in_turn = false;  // its turn is in the queue
  };
  // Hands `task` to an idle thread or queues it; the lock is held and released here.
  void dispatch(std::unique_lock<std::mutex>& lock, Task& task);
  // Under the lock: while `key` has a job waiting and room in its share, gives one to
  // an idle thread, or puts the key's turn in the queue when none is idle. Jobs
  // whose clients have left go to `dropped`, destroyed after the lock.
  void serve(const std::string& key, std::vector<Waiting>& dropped);
  // Under the lock: the key's next job whose client is still there, counted as
  // running; none when nothing is left.
  bool take(Key& k, const std::string& key, Task& task, std::vector<Waiting>& dropped);
  // A running job of the key ended (`&Key::running`), or a kept place is given back
  // (`&Key::kept`): the key's next job may take it.
  void finished(const std::string& key, std::size_t Key::*place);
  void run();
  // What a kept place reaches back through: the pool while it lives.
  struct Owner {
    std::mutex mutex;
    ThreadPool* pool = nullptr;
  };
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  std::mutex mutex_;
  // Jobs without a key, and keys' turns (a task whose key is set and job empty).
  std::deque<Task> jobs_;
  std::unordered_map<std::string, Key> keys_;
  std::vector<Idle*> idle_;  // the last one went idle last
  std::vector<std::thread> threads_;
  std::size_t max_waiting_ = 0;
  std::size_t share_ = 0;
  std::size_t key_queue_ = 0;
  bool stopping_ = false;
};
}  // namespace pos
