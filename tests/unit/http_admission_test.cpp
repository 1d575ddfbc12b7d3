// The listener's admission rules: which connection gives way its seat, and when a
// connection has overrun its time.
#include "platform/http/admission.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace pos::http::admission;
using namespace std::chrono_literals;

namespace {

// Seats opened under names; a seat's cut notes its name.
struct Floor {
  explicit Floor(SeatRules rules) : seats(rules) {}
  Seats seats;
  std::map<std::string, std::shared_ptr<Seat>> held;
  std::vector<std::string> cut;
  Clock::time_point t0 = Clock::now();

  // Opens `name` from `address` in `phase`; false when refused. A seat that gave
  // way for it is closed (its holder lets go of it).
  bool open(const std::string& name, const std::string& address, Phase phase = Phase::idle,
            Clock::time_point at = {}) {
    auto taken = seats.take(address, at == Clock::time_point{} ? t0 : at);
    if (taken.cut) taken.cut();
    if (!taken.seat) return false;
    taken.seat->on_cut([this, name] {
      cut.push_back(name);
      held.erase(name);
    });
    if (phase != Phase::fresh) taken.seat->enter(phase, at == Clock::time_point{} ? t0 : at);
    held[name] = taken.seat;
    return true;
  }
};

}  // namespace

TEST(Seats, AFullServerClosesTheOldestIdleConnectionOfTheAddressHoldingTheMost) {
  Floor f({.max_total = 16, .max_per_address = 4});
  // a holds 4 (one busy, one a WebSocket), b 2 (one receiving a body), c 1; nine
  // other addresses one busy connection each: all 16 taken.
  EXPECT_TRUE(f.open("a1", "a", Phase::busy));
  EXPECT_TRUE(f.open("a2", "a", Phase::websocket));
  EXPECT_TRUE(f.open("a3", "a", Phase::idle));
  EXPECT_TRUE(f.open("a4", "a", Phase::head));
  EXPECT_TRUE(f.open("b1", "b", Phase::fresh));
  EXPECT_TRUE(f.open("b2", "b", Phase::body));
  EXPECT_TRUE(f.open("c1", "c", Phase::idle));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(f.open("busy" + std::to_string(i), "z" + std::to_string(i), Phase::busy));
  EXPECT_TRUE(f.cut.empty());

  // Each newcomer takes a seat of the most crowded address that has one doing
  // nothing, its oldest first; a busy connection, a body or a WebSocket never gives way.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.open("new" + std::to_string(i), "n" + std::to_string(i), Phase::busy));
  EXPECT_EQ(f.cut, (std::vector<std::string>{"a3", "a4", "b1", "c1"}));
  EXPECT_FALSE(f.open("refused", "n9"));
  EXPECT_TRUE(f.held.count("a1") && f.held.count("a2") && f.held.count("b2"));
  EXPECT_EQ(f.seats.open(), 16u);

  // Of one address, the connection doing nothing the longest goes first, not the
  // first opened.
  Floor g({.max_total = 3, .max_per_address = 3});
  g.open("early", "a", Phase::busy, g.t0);
  g.open("late", "a", Phase::idle, g.t0 + 1s);
  g.open("other", "b", Phase::busy, g.t0);
  g.held.at("early")->enter(Phase::idle, g.t0 + 5s);
  EXPECT_TRUE(g.open("new", "c", Phase::busy, g.t0 + 6s));
  EXPECT_EQ(g.cut, std::vector<std::string>{"late"});

  // A seat given back makes room without closing anything.
  f.held.erase("new0");
  EXPECT_TRUE(f.open("later", "n9", Phase::busy));
  EXPECT_EQ(f.cut.size(), 4u);
}

TEST(Seats, AnAddressPastItsShareClosesItsOwnIdleConnectionsNeverAnothers) {
  Floor f({.max_total = 100, .max_per_address = 3});
  EXPECT_TRUE(f.open("b1", "b", Phase::idle));
  EXPECT_TRUE(f.open("a1", "a", Phase::busy));
  EXPECT_TRUE(f.open("a2", "a", Phase::idle));
  EXPECT_TRUE(f.open("a3", "a", Phase::fresh));
  EXPECT_TRUE(f.open("a4", "a", Phase::busy));
  EXPECT_TRUE(f.open("a5", "a", Phase::busy));
  EXPECT_EQ(f.cut, (std::vector<std::string>{"a2", "a3"}));
  // Its three seats busy: turned away, though another address idles.
  EXPECT_FALSE(f.open("a6", "a"));
  EXPECT_EQ(f.seats.open_from("a"), 3u);
  EXPECT_TRUE(f.held.count("b1"));
}

TEST(Seats, AConnectionWhoseCloseIsNotKnownYetIsNeverChosen) {
  Seats seats({.max_total = 1, .max_per_address = 1});
  auto first = seats.take("a");
  ASSERT_TRUE(first.seat);
  // No read has begun on it yet: nothing can close it.
  auto second = seats.take("b");
  EXPECT_FALSE(second.seat);
  EXPECT_FALSE(second.cut);
  bool closed = false;
  first.seat->on_cut([&] { closed = true; });
  auto third = seats.take("b");
  ASSERT_TRUE(third.seat);
  ASSERT_TRUE(third.cut);
  third.cut();
  EXPECT_TRUE(closed);
  // The seat that gave way counts no more, also when its holder lets go later.
  first.seat.reset();
  EXPECT_EQ(seats.open(), 1u);
}

TEST(Seats, SilentConnectionsAndUnfinishedHeadsOverrunTheirTime) {
  Floor f({.max_total = 100, .max_per_address = 100, .head_time = 5s});
  const auto t0 = f.t0;
  f.open("silent", "a", Phase::fresh, t0);
  f.open("head", "a", Phase::head, t0 + 2s);
  f.open("idle", "a", Phase::idle, t0);
  f.open("busy", "a", Phase::busy, t0);
  f.open("body", "a", Phase::body, t0);
  f.open("websocket", "a", Phase::websocket, t0);

  EXPECT_TRUE(f.seats.overdue(t0 + 5s).empty());
  for (auto& cut : f.seats.overdue(t0 + 6s)) cut();
  EXPECT_EQ(f.cut, std::vector<std::string>{"silent"});
  for (auto& cut : f.seats.overdue(t0 + 8s)) cut();
  EXPECT_EQ(f.cut, (std::vector<std::string>{"silent", "head"}));
  // Idle connections are closed only to make room; the rest are not this rule's.
  EXPECT_TRUE(f.seats.overdue(t0 + 1h).empty());
  EXPECT_EQ(f.seats.open(), 4u);
}

TEST(Seats, AnAnsweredRequestLeavesTheConnectionIdleOnlyOnceItReadsAgain) {
  Floor f({.max_total = 4, .max_per_address = 4});
  f.open("x", "a", Phase::busy);
  f.open("y", "b", Phase::busy);
  f.open("other1", "c", Phase::busy);
  f.open("other2", "d", Phase::busy);
  EXPECT_FALSE(f.open("z", "e"));
  f.held.at("x")->reading();
  EXPECT_TRUE(f.open("z", "e", Phase::busy));
  EXPECT_EQ(f.cut, std::vector<std::string>{"x"});
  // Reading again in the middle of a request changes nothing.
  f.held.at("y")->enter(Phase::body);
  f.held.at("y")->reading();
  EXPECT_FALSE(f.open("w", "f"));
}
