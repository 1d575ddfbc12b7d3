#pragma once
// A few threads of their own whose jobs belong to keys (client addresses): each key
// holds only a few jobs at once, and the threads serve the keys in turn, so one
// client's backlog never stands before another client's first job.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pos {

class FairLane {
 public:
  // `most` jobs at once in all (running, queued or reserved), `most_per_key` of one key.
  FairLane(unsigned threads, std::size_t most, std::size_t most_per_key);
  ~FairLane();
  FairLane(const FairLane&) = delete;
  FairLane& operator=(const FairLane&) = delete;

  // Room for one job of `key`, held from now until that job has run or the room is
  // given back; false when the key or the lane already holds its most.
  bool reserve(const std::string& key);
  // Gives back a reservation whose job will not come.
  void release(const std::string& key);
  // Queues the job of a reservation behind the key's own earlier jobs; a key whose
  // turn comes runs one job and goes to the back. Its room is freed when it has run.
  void post(const std::string& key, std::function<void()> job);
  // Runs what is queued, then joins the threads; jobs posted later never run.
  void stop();

 private:
  struct Key {
    std::size_t held = 0;
    std::deque<std::function<void()>> queued;
  };
  void run();

  const std::size_t most_;
  const std::size_t most_per_key_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Key> keys_;
  std::deque<std::string> turns_;  // keys with queued jobs, in the order they are served
  std::size_t held_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pos
