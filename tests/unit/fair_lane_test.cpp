// The lane shared out by client: room per client and in all, clients served in turn.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "job_recorder.hpp"
#include "platform/util/fair_lane.hpp"

namespace {

using Recorder = JobRecorder;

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
  // The room is freed right after the job, on the lane's thread (a busy machine may
  // take a while to run it: the wait has a ceiling far above a quiet machine's moment).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!lane.reserve("a") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

TEST(FairLane, KeptPlacesAreLeftToTheHigherRanksWhichAreServedFirst) {
  using Rank = pos::FairLane::Rank;
  // Eight places: two kept for foremost jobs, two more for first ones.
  pos::FairLane lane(1, 8, 2, 2, 2);
  Recorder rec;
  std::shared_future<void> open = rec.gate.get_future().share();
  auto queue = [&](const char* key, Rank rank) {
    auto place = lane.reserve(key, rank);
    if (place) lane.post(*place, rec.job(key));
    return place.has_value();
  };
  auto x = lane.reserve("x");
  ASSERT_TRUE(x);
  // Holds the one thread while the rest queue; it must have taken the thread before
  // they come, or the ranks would run before it.
  std::promise<void> holding;
  lane.post(*x, [open, &holding] {
    holding.set_value();
    open.wait();
  });
  holding.get_future().wait();
  // Ordinary jobs of many keys take four of the eight places, never the kept ones.
  for (const char* key : {"o1", "o2", "o3"}) EXPECT_TRUE(queue(key, Rank::ordinary)) << key;
  EXPECT_FALSE(queue("o4", Rank::ordinary)) << "an ordinary job in a kept place";
  // Clean clients take two more, never those kept for the foremost.
  for (const char* key : {"c1", "c2"}) EXPECT_TRUE(queue(key, Rank::first)) << key;
  EXPECT_FALSE(queue("c3", Rank::first)) << "a first job in a place kept for the foremost";
  // Known ones take the last two, and run before every job queued earlier.
  for (const char* key : {"k1", "k2"}) EXPECT_TRUE(queue(key, Rank::foremost)) << key;
  EXPECT_FALSE(queue("k3", Rank::foremost)) << "the lane holds eight";
  rec.gate.set_value();
  lane.stop();
  EXPECT_EQ(rec.order, (std::vector<std::string>{"k1", "k2", "c1", "c2", "o1", "o2", "o3"}));
}

TEST(FairLane, AKeyHasAFirstJobOnlyWhileItHoldsNoOtherJob) {
  using Rank = pos::FairLane::Rank;
  pos::FairLane lane(1, 20, 4, 8);
  auto first = lane.reserve("a", Rank::first);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rank, Rank::first);
  // While its first job is on the lane, the key's next ones are ordinary, as are
  // those of a key that holds an ordinary job.
  auto second = lane.reserve("a", Rank::first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rank, Rank::ordinary);
  ASSERT_TRUE(lane.reserve("b"));
  EXPECT_EQ(lane.reserve("b", Rank::first)->rank, Rank::ordinary);
  lane.release(*first);
  EXPECT_EQ(lane.reserve("a", Rank::first)->rank, Rank::ordinary) << "its ordinary job is still there";
  lane.release(*second);
  lane.release({"a", Rank::ordinary});
  EXPECT_EQ(lane.reserve("a", Rank::first)->rank, Rank::first);
  // A foremost job of a key is taken whatever the key holds.
  EXPECT_EQ(lane.reserve("b", Rank::foremost)->rank, Rank::foremost);
}

}  // namespace
