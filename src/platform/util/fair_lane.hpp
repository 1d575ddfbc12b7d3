#pragma once
// A few threads of their own whose jobs belong to keys (client addresses): each key
// holds only a few jobs at once, and the threads serve the keys in turn, so one
// client's backlog never stands before another client's first job. Jobs have a
// rank: some of the lane's room is kept for the higher ranks, which are served
// before the lower ones, so a flood of lower jobs from many keys never keeps them
// out.
#include <array>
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
  // ordinary; first (a client with a clean record: only while its key holds no
  // other job on the lane, so a key has one such job at a time); foremost (a client
  // known before: room the others cannot take).
  enum class Rank : unsigned char { ordinary, first, foremost };
  static constexpr std::size_t kRanks = 3;

  // `most` jobs at once in all (running, queued or reserved), `most_per_key` of one
  // key and rank. `kept_foremost` places are left to foremost jobs, and `kept_first`
  // more to first and foremost ones: ordinary jobs take the rest.
  FairLane(unsigned threads, std::size_t most, std::size_t most_per_key, std::size_t kept_first = 0,
           std::size_t kept_foremost = 0);
  ~FairLane();
  FairLane(const FairLane&) = delete;
  FairLane& operator=(const FairLane&) = delete;

  // One job's room on the lane, from `reserve` to its job's end or `release`.
  struct Place {
    std::string key;
    Rank rank = Rank::ordinary;
  };
  // Room for one job of `key`, or none when the key or the room of its rank already
  // holds its most. A first job asked for while the key holds another job is given
  // an ordinary place (the rank in the answer says which). A key's jobs of each
  // rank are counted apart.
  std::optional<Place> reserve(const std::string& key, Rank rank = Rank::ordinary);
  // Gives back a place whose job will not come.
  void release(const Place& place);
  // Queues the job of a place behind the key's own earlier jobs of its rank; a key
  // whose turn comes runs one job and goes to the back, and the keys of a higher
  // rank have their turns before the others. The place is freed when the job has run.
  void post(const Place& place, std::function<void()> job);
  // Runs what is queued, then joins the threads; jobs posted later never run.
  void stop();

 private:
  struct Key {
    std::size_t held = 0;
    std::deque<std::function<void()>> queued;
  };
  static std::string slot(const std::string& key, Rank rank) {
    return static_cast<char>('0' + static_cast<int>(rank)) + key;
  }
  static std::size_t index(Rank rank) { return static_cast<std::size_t>(rank); }
  bool holds_any(const std::string& key) const;
  bool room_for(Rank rank) const;
  void run();

  const std::size_t most_per_key_;
  // Places the jobs of each rank and those below it may hold together.
  std::array<std::size_t, kRanks> most_up_to_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Key> keys_;  // by slot: the rank and the key
  // Slots with queued jobs, per rank, in the order they are served.
  std::array<std::deque<std::string>, kRanks> turns_;
  std::array<std::size_t, kRanks> held_{};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pos
