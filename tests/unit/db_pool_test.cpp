// The pool: lazy opening, the idle limit, waiting, recycling by age.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db_test_support.hpp"

namespace {

using pos::db::Pool;
using pos::db::PoolConfig;
using pos::db::Session;

// Suite fixture over one fresh empty database; each test builds its own pools from that database's
// settings, so pool counts start from zero.
class DbPool : public pos::testing::DbTest {
 protected:
  // Copies the suite database's config, so a new pool reaches the same database, and changes only
  // the three sizing and age settings under test.
  static PoolConfig config_with(int pool_size, int overflow, std::chrono::seconds recycle) {
    PoolConfig c = database().config();
    c.pool_size = pool_size;
    c.max_overflow = overflow;
    c.recycle = recycle;
    return c;
  }
  // The session ends at return and hands its connection back, so two calls in a row show the same
  // id only when the pool lent the same connection again.
  static long long connection_id(Pool& p) {
    Session s(p);
    return s.scalar("SELECT CONNECTION_ID()").as_int();
  }
};

// Each session runs a statement so that it really takes a connection; five lent at once is
// pool_size 2 plus max_overflow 3, and when all five come back only two stay open and idle.
TEST_F(DbPool, OpensNothingUntilAskedAndKeepsAtMostPoolSizeIdle) {
  Pool p(config_with(2, 3, std::chrono::seconds(60)));
  EXPECT_EQ(p.open_connections(), 0);
  {
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < 5; ++i) {
      sessions.push_back(std::make_unique<Session>(p));
      sessions.back()->scalar("SELECT 1");
    }
    EXPECT_EQ(p.open_connections(), 5);
  }
  EXPECT_EQ(p.open_connections(), 2);
  EXPECT_EQ(p.idle_connections(), 2);
}

TEST_F(DbPool, ReusesAYoungConnectionAndReplacesAnOldOne) {
  Pool keep(config_with(5, 0, std::chrono::seconds(60)));
  EXPECT_EQ(connection_id(keep), connection_id(keep));
  // Recycle age 0: every connection is already too old when next taken.
  Pool recycle(config_with(5, 0, std::chrono::seconds(0)));
  long long first = connection_id(recycle);
  long long second = connection_id(recycle);
  EXPECT_NE(first, second);
  // The too-old connection was replaced, not added to: one open after two turns.
  EXPECT_EQ(recycle.open_connections(), 1);
}

// The flag is set before the holder goes, so the waiter reads true only if its statement returned
// after the release; the sleep gives it time to start waiting.
TEST_F(DbPool, WaitsForAConnectionWhenAllAreLent) {
  Pool p(config_with(1, 0, std::chrono::seconds(60)));
  auto holder = std::make_unique<Session>(p);
  holder->scalar("SELECT 1");
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::thread waiter([&] {
    Session s(p);
    s.scalar("SELECT 1");  // blocks until the holder is gone
    saw_release = released.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  released = true;
  holder.reset();
  waiter.join();
  EXPECT_TRUE(saw_release);
  EXPECT_EQ(p.open_connections(), 1);
}

// A pool_timeout of zero fails the second session's first statement, not its construction, since
// connections are taken lazily.
TEST_F(DbPool, GivesUpAfterThePoolTimeout) {
  PoolConfig c = config_with(1, 0, std::chrono::seconds(60));
  c.pool_timeout = std::chrono::seconds(0);
  Pool p(c);
  Session holder(p);
  holder.scalar("SELECT 1");
  Session second(p);
  EXPECT_THROW(second.scalar("SELECT 1"), pos::db::Error);
}

// A refused login yields server code 1045, keeps the password out of the message, and leaves no
// connection counted as open.
TEST_F(DbPool, ARefusedLoginIsAnErrorWithTheServerCode) {
  PoolConfig c = database().config();
  c.password = "definitely-not-the-password";
  Pool p(c);
  Session s(p);
  try {
    s.scalar("SELECT 1");
    FAIL() << "login with a wrong password accepted";
  } catch (const pos::db::Error& e) {
    EXPECT_EQ(e.code, 1045);
    EXPECT_EQ(std::string(e.what()).find("definitely-not"), std::string::npos);
  }
  EXPECT_EQ(p.open_connections(), 0);
}

}  // namespace
