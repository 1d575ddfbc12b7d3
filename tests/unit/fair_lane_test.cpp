// The lane shared out by client: room per client and in all, clients served in turn.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/util/fair_lane.hpp"

namespace {

// Jobs that note their names in the order they run, and a gate for one that holds the thread.
struct Recorder {
  std::promise<void> gate;
  std::mutex mutex;
  std::vector<std::string> order;
  std::function<void()> job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex);
      order.push_back(name);
    };
  }
};

TEST(FairLane, RoomIsBoundedPerKeyAndInAllAndFreedWhenAJobHasRunOrIsGivenBack) {
  pos::FairLane lane(1, 5, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lane.reserve("a")) << i;
  EXPECT_FALSE(lane.reserve("a")) << "a fourth of one key";
  EXPECT_TRUE(lane.reserve("b"));
  EXPECT_TRUE(lane.reserve("b"));
  EXPECT_FALSE(lane.reserve("c")) << "the lane holds five";

  lane.release({"b"});
  EXPECT_TRUE(lane.reserve("c"));
  std::promise<void> ran;
  lane.post({"a"}, [&] { ran.set_value(); });
  ran.get_future().wait();
  // The room is freed right after the job, on the lane's thread.
  for (int i = 0; i < 200 && !lane.reserve("a"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(lane.reserve("d"));
  lane.release({"nobody"});  // a key holding nothing is left alone
  EXPECT_FALSE(lane.reserve("d"));
}

TEST(FairLane, KeysAreServedInTurnSoABacklogDoesNotHoldBackAnotherKey) {
  pos::FairLane lane(1, 100, 10);
  Recorder rec;
  std::shared_future<void> open = rec.gate.get_future().share();
  auto job = [&](std::string name) { return rec.job(std::move(name)); };
  ASSERT_TRUE(lane.reserve("x"));
  lane.post({"x"}, [open] { open.wait(); });  // holds the one thread while the rest queue
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(lane.reserve("flood"));
    lane.post({"flood"}, job("flood" + std::to_string(i)));
  }
  ASSERT_TRUE(lane.reserve("till"));
  lane.post({"till"}, job("till"));
  ASSERT_TRUE(lane.reserve("other"));
  lane.post({"other"}, job("other"));
  rec.gate.set_value();
  lane.stop();  // runs everything queued first
  EXPECT_EQ(rec.order, (std::vector<std::string>{"flood1", "till", "other", "flood2", "flood3", "flood4"}));
}

TEST(FairLane, KeptPlacesAreLeftToFirstJobsWhichAreServedBeforeTheOthers) {
  pos::FairLane lane(1, 6, 2, 2);
  Recorder rec;
  std::shared_future<void> open = rec.gate.get_future().share();
  auto job = [&](std::string name) { return rec.job(std::move(name)); };
  auto x = lane.reserve("x");
  ASSERT_TRUE(x);
  lane.post(*x, [open] { open.wait(); });  // holds the one thread while the rest queue
  // Ordinary jobs of many keys take four of the six places, never the two kept.
  for (const char* key : {"f1", "f2", "f3"}) {
    auto place = lane.reserve(key);
    ASSERT_TRUE(place) << key;
    lane.post(*place, job(key));
  }
  EXPECT_FALSE(lane.reserve("f4")) << "an ordinary job in a kept place";
  // A clean key's jobs take them, counted apart from its ordinary ones, and run
  // before the ordinary jobs queued earlier.
  for (const char* name : {"till1", "till2"}) {
    auto place = lane.reserve("till", true);
    ASSERT_TRUE(place) << name;
    lane.post(*place, job(name));
  }
  EXPECT_FALSE(lane.reserve("other", true)) << "the lane holds six";
  rec.gate.set_value();
  lane.stop();
  EXPECT_EQ(rec.order, (std::vector<std::string>{"till1", "till2", "f1", "f2", "f3"}));
}

}  // namespace
