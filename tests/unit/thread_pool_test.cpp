// The worker pool: jobs reach the thread that went idle last, wait only while
// every thread is busy, and a stop runs what is already queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "platform/util/thread_pool.hpp"

namespace {

using namespace std::chrono_literals;

// Runs `job` on the pool and waits for it.
void run_and_wait(pos::ThreadPool& pool, std::function<void()> job) {
  std::promise<void> done;
  pool.post([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(ThreadPool, OneJobAtATimeStaysOnTheThreadThatWentIdleLast) {
  pos::ThreadPool pool(8);
  std::map<std::thread::id, int> jobs_of;
  for (int i = 0; i < 50; ++i) {
    run_and_wait(pool, [&] { ++jobs_of[std::this_thread::get_id()]; });
    // Let the thread go back to waiting before the next job comes (on a busy machine
    // it may not yet have, and the next job goes to another).
    std::this_thread::sleep_for(20ms);
  }
  int most = 0;
  for (const auto& [thread, jobs] : jobs_of) most = std::max(most, jobs);
  // Handed round all eight, no thread would run more than a few.
  EXPECT_GE(most, 35);
}

TEST(ThreadPool, JobsWaitWhileEveryThreadIsBusyAndTheBoundRefusesTheRest) {
  pos::ThreadPool pool(2, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  auto blocker = [&] {
    ++started;
    gate.wait();
    ++finished;
  };
  pool.post(blocker);
  pool.post(blocker);
  while (started < 2) std::this_thread::sleep_for(1ms);

  std::function<void()> queued = [&] { ++finished; };
  EXPECT_TRUE(pool.try_post(queued)) << "one job may wait";
  std::function<void()> refused = [&] { ++finished; };
  EXPECT_FALSE(pool.try_post(refused)) << "a second one may not";
  EXPECT_TRUE(static_cast<bool>(refused)) << "a refused job is left to the caller";

  release.set_value();
  pool.stop();
  EXPECT_EQ(finished, 3);
}

TEST(ThreadPool, StopRunsWhatIsQueuedAndEveryJobRunsOnce) {
  std::atomic<int> ran{0};
  {
    pos::ThreadPool pool(4);
    for (int i = 0; i < 1000; ++i) pool.post([&] { ++ran; });
    pool.stop();
    EXPECT_EQ(ran, 1000);
  }
  EXPECT_EQ(ran, 1000);
}

}  // namespace
