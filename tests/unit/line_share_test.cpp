// A user's share of the console: a burst, then one line a second, whoever else writes.
#include "platform/util/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

int taken(pos::LineShare& share, const std::string& key, int tries, long long at_ms) {
  int n = 0;
  for (int i = 0; i < tries; i++) n += share.take(key, at_ms) ? 1 : 0;
  return n;
}

TEST(LineShare, BurstThenOneASecondPerKey) {
  pos::LineShare share(4);
  const long long t0 = 1'000'000;
  EXPECT_EQ(taken(share, "flooder", 100, t0), 4);
  // Another key has its own share, untouched by the flood.
  EXPECT_EQ(taken(share, "waiter", 3, t0), 3);
  // Then one a second: none before the second is over, one after it.
  EXPECT_EQ(taken(share, "flooder", 10, t0 + 999), 0);
  EXPECT_EQ(taken(share, "flooder", 10, t0 + 1000), 1);
  EXPECT_EQ(taken(share, "flooder", 10, t0 + 3500), 2);
  // A long pause gives back the burst, never more.
  EXPECT_EQ(taken(share, "flooder", 100, t0 + 3'600'000), 4);
}

TEST(LineShare, ForgetsOnlyKeysWhoseShareIsWhole) {
  pos::LineShare share(2);
  const long long t0 = 1'000'000;
  share.take("flooder", t0);
  share.take("flooder", t0);
  // Many one-off keys make the share prune; the flooder's spent share stays spent.
  for (int i = 0; i < 1000; i++) share.take("visitor" + std::to_string(i), t0 + 10);
  EXPECT_FALSE(share.take("flooder", t0 + 10));
}

}  // namespace
