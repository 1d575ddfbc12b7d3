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

TEST(GuessDelay, TheWaitGrowsWithEachWrongPasswordUpToItsLongest) {
  EXPECT_EQ(GuessDelay::wait_after(0), 0s);
  EXPECT_EQ(GuessDelay::wait_after(1), 0s);  // a typing slip costs nothing
  for (unsigned n = 2; n < 40; ++n) {
    EXPECT_LE(GuessDelay::wait_after(n), GuessDelay::kLongest);
    if (GuessDelay::wait_after(n) < GuessDelay::kLongest) {
      EXPECT_LT(GuessDelay::wait_after(n), GuessDelay::wait_after(n + 1));
    }
  }
  EXPECT_GT(GuessDelay::wait_after(2), 0s);
  EXPECT_EQ(GuessDelay::wait_after(40), GuessDelay::kLongest);
}

TEST(GuessDelay, OneCheckPerUserIsHeldAndASuccessForgetsTheWrongOnes) {
  GuessDelay delay;
  const auto t0 = GuessDelay::Clock::time_point{} + 1h;
  EXPECT_EQ(delay.admit(7, t0), t0);
  for (int i = 0; i < 4; ++i) delay.failed(7, t0);
  const auto ready = t0 + GuessDelay::wait_after(4);
  EXPECT_EQ(delay.admit(7, t0), ready);             // held until then
  EXPECT_FALSE(delay.admit(7, t0 + 1ms));  // a second one meanwhile is refused
  EXPECT_EQ(delay.admit(8, t0), t0);                  // other users wait for nothing
  EXPECT_EQ(delay.admit(7, ready), ready);            // its time has come

  delay.failed(7, ready);
  EXPECT_EQ(delay.admit(7, ready), ready + GuessDelay::wait_after(5));
  delay.succeeded(7);
  EXPECT_EQ(delay.admit(7, ready), ready);

  // Old wrong passwords are forgotten.
  for (int i = 0; i < 6; ++i) delay.failed(9, t0);
  const auto later = t0 + GuessDelay::kForgetAfter + 1s;
  EXPECT_EQ(delay.admit(9, later), later);
  delay.failed(9, later);
  EXPECT_EQ(delay.admit(9, later), later);  // counted afresh: one slip
}

}  // namespace
