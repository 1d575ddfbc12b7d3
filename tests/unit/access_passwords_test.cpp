// Password checks: what an unknown name costs, and the wait that wrong manager
// passwords in a row earn.
#include <gtest/gtest.h>

#include "access/auth.hpp"
#include "access/guess_delay.hpp"
#include "core/model/users.hpp"
#include "db_test_support.hpp"
#include "platform/crypto/crypto.hpp"

namespace {

using pos::access::GuessDelay;
using namespace std::chrono_literals;

class Credentials : public pos::testing::ModelDbTest {};

TEST_F(Credentials, AnUnknownNameCostsOnePasswordCheckAsAKnownOneDoes) {
  pos::db::Session s(pool());
  const long long id = pos::model::insert_user(s, "cashier", pos::crypto::hash_password("right"));
  s.commit();
  struct Case {
    const char* name;
    const char* password;
    bool signs_in;
  };
  for (const Case& c : {Case{"nobody", "right", false}, Case{"cashier", "wrong", false}, Case{"cashier", "right", true}}) {
    const auto before = pos::crypto::verifications_run();
    auto user = pos::access::check_credentials(s, c.name, c.password);
    EXPECT_EQ(pos::crypto::verifications_run() - before, 1u) << c.name << " / " << c.password;
    EXPECT_EQ(user.has_value(), c.signs_in) << c.name << " / " << c.password;
    if (user) {
      EXPECT_EQ(user->id, id);
    }
  }
  // The stand-in is a real hash of the same kind, which no posted text matches.
  EXPECT_EQ(pos::crypto::dummy_password_hash().substr(0, 30), pos::crypto::hash_password("x").substr(0, 30));
  EXPECT_FALSE(pos::crypto::verify_password("", pos::crypto::dummy_password_hash()));
}

TEST(GuessDelay, TheWaitGrowsWithEachWrongPasswordAfterTheFreeOnesUpToItsLongest) {
  for (unsigned free : {1u, 5u}) {
    SCOPED_TRACE(free);
    const GuessDelay delay(free);
    for (unsigned n = 0; n <= free; ++n) EXPECT_EQ(delay.wait_after(n), 0s) << n;  // typing slips cost nothing
    EXPECT_EQ(delay.wait_after(free + 1), 1s);
    for (unsigned n = free + 1; n < 40; ++n) {
      EXPECT_LE(delay.wait_after(n), delay.longest());
      if (delay.wait_after(n) < delay.longest()) {
        EXPECT_LT(delay.wait_after(n), delay.wait_after(n + 1));
      }
    }
    EXPECT_EQ(delay.wait_after(40), delay.longest());
  }
  EXPECT_EQ(GuessDelay().longest(), 30s);
}

TEST(GuessDelay, OneCheckPerUserIsHeldAndASuccessForgetsTheWrongOnes) {
  GuessDelay delay;
  const auto t0 = GuessDelay::Clock::time_point{} + 1h;
  EXPECT_EQ(delay.admit("7", t0), t0);
  for (int i = 0; i < 4; ++i) delay.failed("7", t0);
  const auto ready = t0 + delay.wait_after(4);
  EXPECT_EQ(delay.admit("7", t0), ready);             // held until then
  EXPECT_FALSE(delay.admit("7", t0 + 1ms));  // a second one meanwhile is refused
  EXPECT_EQ(delay.admit("8", t0), t0);                  // other users wait for nothing
  EXPECT_EQ(delay.admit("7", ready), ready);            // its time has come

  delay.failed("7", ready);
  EXPECT_EQ(delay.admit("7", ready), ready + delay.wait_after(5));
  delay.succeeded("7");
  EXPECT_EQ(delay.admit("7", ready), ready);

  // Old wrong passwords are forgotten.
  for (int i = 0; i < 6; ++i) delay.failed("9", t0);
  const auto later = t0 + GuessDelay::kForgetAfter + 1s;
  EXPECT_EQ(delay.admit("9", later), later);
  delay.failed("9", later);
  EXPECT_EQ(delay.admit("9", later), later);  // counted afresh: one slip
}

TEST(GuessDelay, AShortestHoldRefusesALongerWaitAndAReadyTimeNeverExceedsIt) {
  GuessDelay delay(5);
  const auto t0 = GuessDelay::Clock::time_point{} + 1h;
  for (int i = 0; i < 8; ++i) delay.failed("till", t0);  // a wait of 4 s
  ASSERT_EQ(delay.wait_after(8), 4s);
  EXPECT_FALSE(delay.admit("till", t0, 3s));               // longer than may be held: refused at once
  EXPECT_EQ(delay.admit("till", t0 + 1s, 3s), t0 + 4s);    // 3 s left: held
  EXPECT_FALSE(delay.admit("till", t0 + 2s, 3s));          // and one at a time
  // What a refused one is told: the wait left, and that it failed lately.
  EXPECT_EQ(delay.wait_left("till", t0 + 2s), 2s);
  EXPECT_EQ(delay.wait_left("till", t0 + 5s), 0s);
  EXPECT_TRUE(delay.failed_lately("till", t0 + 5s));
  EXPECT_FALSE(delay.failed_lately("till", t0 + GuessDelay::kForgetAfter + 1s));
  EXPECT_FALSE(delay.failed_lately("nobody", t0));

  // With no hold at all (a removal), a check runs now or is refused with the wait
  // left, and nothing is held back for the next one.
  for (int i = 0; i < 6; ++i) delay.failed("waiter", t0);  // a wait of 1 s
  EXPECT_FALSE(delay.admit("waiter", t0 + 400ms, 0s));
  EXPECT_EQ(delay.wait_left("waiter", t0 + 400ms), 600ms);
  EXPECT_EQ(delay.admit("waiter", t0 + 1s, 0s), t0 + 1s);
  EXPECT_EQ(delay.admit("waiter", t0 + 1s, 0s), t0 + 1s);

  // A name's wait holds each check back 3 s at most, and any number of them.
  for (int i = 0; i < 20; ++i) delay.failed("admin", t0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(delay.ready("admin", t0, 3s), t0 + 3s);
  EXPECT_EQ(delay.ready("admin", t0 + 29s, 3s), t0 + 30s);
  EXPECT_EQ(delay.ready("admin", t0 + 31s, 3s), t0 + 31s);
  EXPECT_EQ(delay.ready("nobody", t0, 3s), t0);
}

TEST(GuessDelay, ABoundedNumberOfKeysIsRememberedTheOldestGivingWay) {
  GuessDelay delay(0);
  const auto t0 = GuessDelay::Clock::time_point{} + 1h;
  delay.failed("first", t0);
  for (std::size_t i = 0; i < GuessDelay::kMaxKeys; ++i) delay.failed("name " + std::to_string(i), t0 + 1s);
  EXPECT_EQ(delay.admit("first", t0 + 1s), t0 + 1s) << "the oldest key gave way";
  EXPECT_GT(*delay.admit("name 0", t0 + 1s), t0 + 1s) << "the others are kept";
  EXPECT_GT(*delay.admit("name " + std::to_string(GuessDelay::kMaxKeys - 1), t0 + 1s), t0 + 1s);
}

}  // namespace

namespace {

using pos::access::DeviceFailures;

TEST(DeviceFailures, AUsersFailuresOnADeviceAreClearedOnlyByItsOwnSuccessThere) {
  DeviceFailures devices(5);
  const auto t0 = GuessDelay::Clock::time_point{} + 1h;
  constexpr long long admin = 1, cashier = 2;
  for (int i = 0; i < 8; ++i) devices.failed("till", admin, t0);
  EXPECT_FALSE(devices.may_go_first("till", admin, t0 + 1s));
  // Nobody else's success on the till, nor its own elsewhere, wipes them out.
  devices.succeeded("till", cashier);
  devices.succeeded("office", admin);
  EXPECT_FALSE(devices.may_go_first("till", admin, t0 + 1s));
  // Whoever has not failed there keeps the till's precedence, as does the user elsewhere.
  EXPECT_TRUE(devices.may_go_first("till", cashier, t0 + 1s));
  EXPECT_TRUE(devices.may_go_first("office", admin, t0 + 1s));
  devices.succeeded("till", admin);
  EXPECT_TRUE(devices.may_go_first("till", admin, t0 + 1s));
}

TEST(DeviceFailures, TheDeviceGoesFirstOnlyWhenAnAddressWithTheSameFailuresWouldWaitForNothing) {
  // Every wrong password on the device is also its address's: the device path opens
  // no sooner than the address would admit a check without holding it.
  DeviceFailures devices(5);
  GuessDelay address(5);
  const auto t0 = GuessDelay::Clock::time_point{} + 1h;
  auto t = t0;
  for (int failure = 1; failure <= 20; ++failure) {
    devices.failed("till", 1, t);
    address.failed("127.0.0.9", t);
    for (std::chrono::milliseconds later : {0ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 31000ms}) {
      SCOPED_TRACE(std::to_string(failure) + " failures, " + std::to_string(later.count()) + " ms later");
      const bool first = devices.may_go_first("till", 1, t + later);
      EXPECT_EQ(first, address.wait_left("127.0.0.9", t + later) == 0s);
      EXPECT_EQ(first, later >= address.wait_after(failure));
    }
    t += 1s;
  }
}

}  // namespace
