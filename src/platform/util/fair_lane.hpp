#pragma once
// A few threads of their own whose jobs belong to keys (client addresses): each key
// holds only a few jobs at once, and the threads serve the keys in turn, so one
// client's backlog never stands before another client's first job. Some of the
// lane's room is kept for jobs marked first (clients with a clean record), and
// those are served before the others, so a flood of ordinary jobs from many keys
// never keeps them out.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pos {

class FairLane {
 public:
  // `most` jobs at once in all (running, queued or reserved), `most_per_key` of one
  // key; ordinary jobs may take all but `kept` of the `most`.
  FairLane(unsigned threads, std::size_t most, std::size_t most_per_key, std::size_t kept = 0);
  ~FairLane();
  FairLane(const FairLane&) = delete;
  FairLane& operator=(const FairLane&) = delete;

  // One job's room on the lane, from `reserve` to its job's end or `release`.
  struct Place {
    std::string key;
    bool first = false;
  };
  // Room for one job of `key`, or none when the key or the lane (for an ordinary
  // job: its share) already holds its most. A key's first and ordinary jobs are
  // counted apart.
  std::optional<Place> reserve(const std::string& key, bool first = false);
  // Gives back a place whose job will not come.
  void release(const Place& place);
  // Queues the job of a place behind the key's own earlier jobs; a key whose turn
  // comes runs one job and goes to the back, and keys of first jobs have their
  // turns before the others. The place is freed when the job has run.
  void post(const Place& place, std::function<void()> job);
  // Runs what is queued, then joins the threads; jobs posted later never run.
  void stop();

 private:
  struct Key {
    std::size_t held = 0;
    std::deque<std::function<void()>> queued;
  };
  static std::string slot(const Place& place) { return (place.first ? '1' : '0') + place.key; }
  void run();

  const std::size_t most_;
  const std::size_t most_per_key_;
  const std::size_t most_ordinary_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Key> keys_;  // by slot: the class and the key
  // Slots with queued jobs, in the order they are served: first ones before the rest.
  std::deque<std::string> first_turns_;
  std::deque<std::string> turns_;
  std::size_t held_ = 0;
  std::size_t held_ordinary_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pos
