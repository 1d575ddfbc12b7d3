// The worker pool: jobs reach the thread that went idle last, wait only while
// every thread is busy, and a stop runs what is already queued. Jobs of a client
// (a key) run within the key's share, the keys in turn, and a job whose client has
// left is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "job_recorder.hpp"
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

using Recorder = JobRecorder;

// Waits (with a ceiling far above a quiet machine's moment) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadPool, AKeysJobsPastItsShareWaitWithoutAThreadWhileAnotherKeysJobRunsAtOnce) {
  pos::ThreadPool pool(4, 0, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0}, most{0}, finished{0};
  for (int i = 0; i < 6; ++i) {
    pool.post("flood", [&] {
      const int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --running;
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  // Two threads are still free: the other key's job runs while the flood waits.
  std::promise<void> till;
  pool.post("till", [&] { till.set_value(); });
  EXPECT_EQ(till.get_future().wait_for(30s), std::future_status::ready);
  std::promise<void> plain;
  pool.post([&] { plain.set_value(); });
  EXPECT_EQ(plain.get_future().wait_for(30s), std::future_status::ready) << "a job of no key is not held either";
  EXPECT_EQ(running, 2);

  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished == 6; })) << "the waiting ones go on as the running ones finish";
  EXPECT_EQ(most, 2);
}

TEST(ThreadPool, AKeptPlaceHoldsTheKeysShareAfterItsJobEndsAndAFullQueueRefuses) {
  pos::ThreadPool pool(4, 0, 2, 0, 3);
  std::atomic<int> ran{0};
  std::mutex mutex;
  std::vector<std::function<void()>> kept;
  // Two jobs end at once, each keeping its place (their answers not yet taken).
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(pool.post("reader", [&] {
      auto give_back = pool.keep_share("reader");
      std::lock_guard lock(mutex);
      kept.push_back(std::move(give_back));
      ++ran;
    }));
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
  // Its next jobs wait, though every thread is idle; three may, a fourth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.post("reader", [&] { ++ran; }));
  EXPECT_FALSE(pool.post("reader", [&] { ++ran; })) << "past the key's queue";
  std::promise<void> other;
  EXPECT_TRUE(pool.post("other", [&] { other.set_value(); }));
  EXPECT_EQ(other.get_future().wait_for(30s), std::future_status::ready) << "another key is not held";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 2);
  // Each place given back lets one more run; giving one back twice changes nothing.
  kept[0]();
  kept[0]();
  ASSERT_TRUE(eventually([&] { return ran == 5; })) << "the waiting jobs run, two at a time, keeping nothing";
  kept[1]();
  pool.stop();
  EXPECT_EQ(ran, 5);
  kept[1]();  // after the pool stopped: nothing
}

TEST(ThreadPool, AKeysJobsRunInTheirOrderAndABacklogTakesOneTurnAtATime) {
  pos::ThreadPool pool(1, 0, 1);
  Recorder rec;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.post("x", [gate] { gate.wait(); });  // holds the one thread while the rest queue
  for (int i = 1; i <= 4; ++i) pool.post("flood", rec.job("flood" + std::to_string(i)));
  pool.post("till", rec.job("till"));
  pool.post("other", rec.job("other"));
  release.set_value();
  pool.stop();
  EXPECT_EQ(rec.order, (std::vector<std::string>{"flood1", "till", "other", "flood2", "flood3", "flood4"}));

  // With a thread each and a share of one, a key's jobs still run one after another.
  pos::ThreadPool wide(8, 0, 1);
  Recorder in_order;
  std::vector<std::string> expected;
  for (int i = 1; i <= 50; ++i) {
    expected.push_back(std::to_string(i));
    wide.post("one", in_order.job(std::to_string(i)));
  }
  wide.stop();
  EXPECT_EQ(in_order.order, expected);
}

TEST(ThreadPool, AJobWhoseClientHasLeftIsDroppedUnrunAndTheNextTakesItsPlace) {
  pos::ThreadPool pool(1, 0, 1);
  Recorder rec;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.post("x", [gate] { gate.wait(); });
  std::atomic<bool> left{false};
  auto kept = std::make_shared<int>(0);
  std::weak_ptr<int> dropped_job = kept;
  auto gone = [&] { return left.load(); };
  // Queued on the busy thread, one behind the other, of one key and of another.
  pool.post("a", [&rec, kept = std::move(kept)] { rec.job("left early")(); }, gone);
  pool.post("a", rec.job("a stays"));
  pool.post("b", rec.job("b left"), gone);
  pool.post("b", rec.job("b stays"));
  left = true;  // their connections close before a thread takes them
  release.set_value();
  ASSERT_TRUE(eventually([&] { return rec.count() == 2; }));
  // An idle thread asks too.
  pool.post("a", rec.job("left at once"), gone);
  pool.post("a", rec.job("last"), [] { return false; });
  pool.stop();
  EXPECT_EQ(rec.order, (std::vector<std::string>{"a stays", "b stays", "last"}));
  EXPECT_TRUE(dropped_job.expired()) << "the dropped job is let go (its connection with it)";
}

TEST(ThreadPool, StopRunsEveryKeysWaitingJobsOnceAndDropsThoseWhoseClientsLeft) {
  std::atomic<int> ran{0}, ran_gone{0};
  pos::ThreadPool pool(3, 0, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (const char* key : {"a", "b"}) pool.post(key, [gate] { gate.wait(); });
  std::atomic<bool> left{false};
  for (int i = 0; i < 300; ++i) {
    const std::string key = i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c";
    if (i % 5 == 0 && key != "c") {
      // Behind the held jobs of "a" and "b": still waiting when their clients leave.
      pool.post(key, [&] { ++ran_gone; }, [&] { return left.load(); });
    } else {
      pool.post(key, [&] { ++ran; });
    }
  }
  left = true;
  std::thread stopper([&] { pool.stop(); });
  std::this_thread::sleep_for(20ms);  // the stop begins while the keys' jobs still wait
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran, 260);
  EXPECT_EQ(ran_gone, 0);
}

TEST(ThreadPool, ANicerPoolsJobsRunAtItsNicenessAndAPlainPoolsAtTheProcesss) {
  const int process = getpriority(PRIO_PROCESS, 0);
  for (const int nice : {0, 10}) {
    pos::ThreadPool pool(2, 0, 0, nice);
    int seen = -100;
    run_and_wait(pool, [&] { seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); });
    EXPECT_EQ(seen, nice == 0 ? process : std::min(19, process + nice)) << "niceness " << nice;
  }
}

}  // namespace
