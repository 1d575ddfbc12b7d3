// The listener's admission rules: which connection gives way its seat, and when a
// connection has overrun its time.
#include "platform/http/admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
  std::vector<std::string> late;  // of those cut, the ones answered 408 first
  std::vector<std::string> reset;  // of those cut, the ones whose answer was dropped
  Clock::time_point t0 = Clock::now();

  // Opens `name` from `address` in `phase`, signed in as `user` if given; false when
  // refused. A seat that gave way for it is closed (its holder lets go of it).
  bool open(const std::string& name, const std::string& address, Phase phase = Phase::idle,
            Clock::time_point at = {}, std::optional<long long> user = std::nullopt) {
    auto taken = seats.take(address, at == Clock::time_point{} ? t0 : at);
    if (taken.cut) taken.cut();
    if (!taken.seat) return false;
    taken.seat->signed_in_as(user);
    taken.seat->on_cut([this, name](Cut how) {
      cut.push_back(name);
      if (how == Cut::late) late.push_back(name);
      if (how == Cut::stalled) reset.push_back(name);
      held.erase(name);
    });
    if (phase != Phase::fresh) taken.seat->enter(phase, at == Clock::time_point{} ? t0 : at);
    held[name] = taken.seat;
    return true;
  }

  struct Opening {
    std::string name, address;
    Phase phase;
    Clock::duration after;  // t0 + after
    std::optional<long long> user;
  };
  void open_all(const std::vector<Opening>& list) {
    for (const auto& o : list) open(o.name, o.address, o.phase, t0 + o.after, o.user);
  }
};

}  // namespace

TEST(Seats, AFullServerClosesTheOldestIdleConnectionOfTheAddressHoldingTheMost) {
  Floor f({.max_total = 16, .max_per_address = 4});
  // a holds 4 (one busy, one a WebSocket), b 2 (one receiving a signed-in session's
  // body), c 1 (receiving a body without a session); nine
  // other addresses one busy connection each: all 16 taken.
  EXPECT_TRUE(f.open("a1", "a", Phase::busy));
  EXPECT_TRUE(f.open("a2", "a", Phase::websocket));
  EXPECT_TRUE(f.open("a3", "a", Phase::idle));
  EXPECT_TRUE(f.open("a4", "a", Phase::head));
  EXPECT_TRUE(f.open("b1", "b", Phase::fresh));
  EXPECT_TRUE(f.open("b2", "b", Phase::body));
  EXPECT_TRUE(f.open("c1", "c", Phase::anonymous_body));
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(f.open("busy" + std::to_string(i), "z" + std::to_string(i), Phase::busy));
  EXPECT_TRUE(f.cut.empty());

  // Each newcomer takes a seat of the most crowded address that has one doing
  // nothing, its oldest first; a busy connection, a signed-in body or a WebSocket
  // never gives way.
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
  first.seat->on_cut([&](Cut) { closed = true; });
  auto third = seats.take("b");
  ASSERT_TRUE(third.seat);
  ASSERT_TRUE(third.cut);
  third.cut();
  EXPECT_TRUE(closed);
  // The seat that gave way counts no more, also when its holder lets go later.
  first.seat.reset();
  EXPECT_EQ(seats.open(), 1u);
}

TEST(Seats, SilentConnectionsUnfinishedHeadsAndStalledBodiesOverrunTheirTime) {
  Floor f({.max_total = 100, .max_per_address = 100, .head_time = 5s, .stall_time = 5s});
  const auto t0 = f.t0;
  f.open("silent", "a", Phase::fresh, t0);
  f.open("head", "a", Phase::head, t0 + 2s);
  f.open("body", "a", Phase::body, t0);
  f.open("anonymous body", "a", Phase::anonymous_body, t0);
  f.open("refused", "a", Phase::refused, t0);
  f.open("idle", "a", Phase::idle, t0);
  f.open("busy", "a", Phase::busy, t0);
  f.open("websocket", "a", Phase::websocket, t0);
  // The body makes progress once; a trickle after that is no progress.
  f.held.at("body")->received(kProgressStep, t0 + 4s);
  f.held.at("body")->received(100, t0 + 8s);

  auto overdue = [&](Clock::time_point at) {
    f.cut.clear();
    for (auto& cut : f.seats.overdue(at)) cut();
    std::sort(f.cut.begin(), f.cut.end());
    return f.cut;
  };
  EXPECT_TRUE(overdue(t0 + 5s).empty());
  EXPECT_EQ(overdue(t0 + 6s), (std::vector<std::string>{"anonymous body", "refused", "silent"}));
  EXPECT_EQ(overdue(t0 + 8s), std::vector<std::string>{"head"});
  EXPECT_TRUE(overdue(t0 + 9s).empty());
  EXPECT_EQ(overdue(t0 + 9500ms), std::vector<std::string>{"body"});
  // A request too slow is answered 408; a connection that sent nothing, or was
  // answered already, is closed without a word.
  EXPECT_EQ(f.late, (std::vector<std::string>{"anonymous body", "head", "body"}));
  // Idle connections are closed only to make room; busy ones and WebSockets never.
  EXPECT_TRUE(overdue(t0 + 1h).empty());
  EXPECT_EQ(f.seats.open(), 3u);
}

TEST(Seats, ASlowRequestKeepsItsSeatWhileItIsAnsweredThenStallsLikeAnyRefusal) {
  Seats seats({.max_total = 2, .max_per_address = 2, .head_time = 5s, .stall_time = 5s});
  const auto t0 = Clock::now();
  std::vector<Cut> cuts;
  auto taken = seats.take("a", t0);
  taken.seat->on_cut([&](Cut how) { cuts.push_back(how); });
  taken.seat->enter(Phase::head, t0);
  auto overdue = [&](Clock::time_point at) {
    for (auto& cut : seats.overdue(at)) cut();
  };
  overdue(t0 + 6s);
  EXPECT_EQ(cuts, std::vector<Cut>{Cut::late});
  EXPECT_TRUE(taken.seat->refused());
  EXPECT_EQ(seats.open(), 1u);
  // What its connection reports meanwhile changes nothing.
  taken.seat->enter(Phase::busy, t0 + 7s);
  EXPECT_TRUE(taken.seat->refused());
  // The client still sending after its answer keeps it; silent, it is closed.
  taken.seat->received(kProgressStep, t0 + 10s);
  overdue(t0 + 14s);
  EXPECT_EQ(cuts.size(), 1u);
  overdue(t0 + 16s);
  EXPECT_EQ(cuts, (std::vector<Cut>{Cut::late, Cut::quiet}));
  EXPECT_EQ(seats.open(), 0u);
}

TEST(Seats, PastItsShareAUsersOrAnAddresssOldestBodyGivesWayLikeAHead) {
  Floor f({.max_total = 8, .max_per_address = 8, .share = 2});
  const auto t0 = f.t0;
  // One account's bodies from three addresses; three accounts' bodies from one address.
  f.open_all({{"u7 at a", "a", Phase::body, 0s, 7},
              {"u7 at b", "b", Phase::body, 1s, 7},
              {"u7 at c", "c", Phase::body, 2s, 7},
              {"u1 at x", "x", Phase::body, 3s, 1},
              {"u2 at x", "x", Phase::body, 4s, 2},
              {"u3 at x", "x", Phase::body, 5s, 3}});
  // A body that ended counts no more: the next one of that user is within its share.
  f.open("u8 done", "d", Phase::body, t0, 8);
  f.held.at("u8 done")->enter(Phase::busy, t0 + 1s);
  f.open("u8 at d", "d", Phase::body, t0 + 6s, 8);
  EXPECT_TRUE(f.cut.empty());

  // Full: each newcomer takes the oldest body past a share; those within it never go.
  EXPECT_TRUE(f.open("new1", "n1", Phase::busy, t0 + 7s));
  EXPECT_TRUE(f.open("new2", "n2", Phase::busy, t0 + 7s));
  std::sort(f.cut.begin(), f.cut.end());
  EXPECT_EQ(f.cut, (std::vector<std::string>{"u1 at x", "u7 at a"}));
  EXPECT_FALSE(f.open("new3", "n3", Phase::busy, t0 + 7s));
  EXPECT_TRUE(f.late.empty());
}

TEST(Seats, AFullServerTakesFromTheUserHoldingTheMostATillGivesWayOnlyToItsOwnAddress) {
  Floor f({.max_total = 8, .max_per_address = 8, .share = 2});
  const auto t0 = f.t0;
  // A till: its address and user hold two seats, idle and with a request on the way.
  // One account idle on three addresses: past its share, it is no till.
  f.open_all({{"till idle", "t", Phase::idle, 0s, 1},
              {"till head", "t", Phase::head, 1s, 1},
              {"u9 at a", "a", Phase::idle, 2s, 9},
              {"u9 at b", "b", Phase::idle, 3s, 9},
              {"u9 at c", "c", Phase::idle, 4s, 9}});
  for (int i = 0; i < 3; ++i) f.open("busy" + std::to_string(i), "z" + std::to_string(i), Phase::busy, t0);

  // The account holds the most: its oldest gives way, though the till's is older.
  EXPECT_TRUE(f.open("new1", "n1", Phase::busy, t0 + 5s));
  EXPECT_EQ(f.cut, std::vector<std::string>{"u9 at a"});
  // Now within its share the account is a till too: nothing gives way to a stranger.
  EXPECT_FALSE(f.open("new2", "n2", Phase::busy, t0 + 5s));
  // The till's own address gets its oldest idle connection, an anonymous one
  // anybody's, and a fresh one (nothing sent yet) anybody's.
  EXPECT_TRUE(f.open("till again", "t", Phase::busy, t0 + 5s));
  EXPECT_EQ(f.cut.back(), "till idle");
  f.held.at("busy0")->enter(Phase::idle, t0 + 6s);
  EXPECT_TRUE(f.open("new3", "n3", Phase::fresh, t0 + 6s));
  EXPECT_EQ(f.cut.back(), "busy0");
  EXPECT_TRUE(f.open("new4", "n4", Phase::busy, t0 + 7s));
  EXPECT_EQ(f.cut.back(), "new3");
  EXPECT_TRUE(f.held.count("till head") && f.held.count("u9 at b") && f.held.count("u9 at c"));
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

TEST(Seats, AnAnswerIsCutOnlyWhenItsReaderStopsTakingIt) {
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
  using Taken = std::optional<std::uint64_t>;
  // What the reader takes in each second of the writing, at the second's end; a write
  // is under way through a second with a value (0: nothing taken), none without one.
  // Writes end each second the reader took something, or, for a socket write that
  // outlasts them all, never: its reader's progress is then known only from what its
  // side acknowledged (`taken`, as the probes report it).
  struct Case {
    const char* name;
    std::function<Taken(int)> taken;
    int seconds;
    std::optional<std::pair<double, double>> cut_within;  // (after, by) seconds; none: never cut
    bool one_write = false;
  } cases[] = {
      {"64 KB a second for ten minutes", [](int) -> Taken { return 64 * KiB; }, 600, std::nullopt},
      {"16 KB a second, taken 64 KB every four seconds", [](int s) -> Taken { return s % 4 == 3 ? 64 * KiB : 0; },
       600, std::nullopt},
      {"1 MB every 50 s", [](int s) -> Taken { return s % 50 == 49 ? MiB : 0; }, 600, std::nullopt},
      {"nothing for 45 s, then 64 KB a second", [](int s) -> Taken { return s < 45 ? 0 : 64 * KiB; }, 600,
       std::nullopt},
      {"8 KB a second, then ten minutes without a write, then 64 KB a second",
       [](int s) -> Taken { return s < 100 ? Taken(8 * KiB) : s < 700 ? std::nullopt : Taken(64 * KiB); }, 1300,
       std::nullopt},
      {"20 KB a second through one socket write of ten minutes", [](int) -> Taken { return 20 * KiB; }, 600,
       std::nullopt, true},
      {"nothing at all", [](int) -> Taken { return 0; }, 600, std::pair{60.0, 61.0}},
      {"64 KB a second for a minute, then nothing", [](int s) -> Taken { return s < 60 ? 64 * KiB : 0; }, 600,
       std::pair{120.0, 121.0}},
      {"1 KB a second", [](int) -> Taken { return KiB; }, 600, std::pair{63.0, 66.0}},
      {"1 KB a second through one socket write", [](int) -> Taken { return KiB; }, 600, std::pair{63.0, 66.0},
       true},
      {"8 KB a second", [](int) -> Taken { return 8 * KiB; }, 600, std::pair{119.0, 122.0}},
      {"8 MB at once, then 1 KB a second: taking ahead is no credit",
       [](int s) -> Taken { return s == 0 ? 8 * MiB : KiB; }, 600, std::pair{63.0, 67.0}},
  };
  for (const auto& c : cases) {
    Seats seats;  // 60 s without progress, or 60 s behind 16 KB a second
    const auto t0 = Clock::now();
    auto seat = seats.take("a", t0).seat;
    std::vector<Cut> cuts;
    seat->on_cut([&](Cut how) { cuts.push_back(how); });
    seat->enter(Phase::busy, t0);
    std::optional<double> cut_at;
    bool under_way = false;
    std::uint64_t total = 0;
    for (int s = 0; s < c.seconds && !cut_at; ++s) {
      const auto start = t0 + std::chrono::seconds(s);
      const Taken taken = c.taken(s);
      if (!taken && under_way) {
        seat->wrote(start);
        under_way = false;
      }
      if (taken && !under_way) {
        seat->write_begins(start);
        under_way = true;
      }
      // The sweep looks four times a second.
      for (int q = 1; q <= 4 && !cut_at; ++q) {
        const auto at = start + q * 250ms;
        if (q == 4 && taken.value_or(0) > 0) {
          seat->taken(total += *taken, at);
          if (!c.one_write) {
            seat->wrote(at);
            under_way = false;
          }
        }
        for (auto& cut : seats.overdue(at)) cut();
        if (!cuts.empty()) cut_at = std::chrono::duration<double>(at - t0).count();
      }
    }
    if (!c.cut_within) {
      EXPECT_FALSE(cut_at) << c.name << ": cut after " << cut_at.value_or(0) << " s";
      continue;
    }
    ASSERT_TRUE(cut_at) << c.name;
    EXPECT_GT(*cut_at, c.cut_within->first) << c.name;
    EXPECT_LE(*cut_at, c.cut_within->second) << c.name;
    EXPECT_EQ(cuts, std::vector<Cut>{Cut::stalled}) << c.name;
    EXPECT_EQ(seats.open(), 0u) << c.name << ": counted out at once";
  }
}

TEST(Seats, ALongWriteIsProbedForItsReadersProgressOnceASecond) {
  Seats seats;
  const auto t0 = Clock::now();
  auto seat = seats.take("a", t0).seat;
  int asked = 0;
  seat->on_probe([&] { ++asked; });
  seat->enter(Phase::busy, t0);
  seat->write_begins(t0);
  for (int q = 1; q <= 12; ++q)
    for (auto& probe : seats.probes(t0 + q * 250ms)) probe();
  EXPECT_EQ(asked, 3) << "at 1, 2 and 3 s: never for a write under a second old, nor twice a second";
  seat->wrote(t0 + 3s + 100ms);
  for (auto& probe : seats.probes(t0 + 10s)) probe();
  EXPECT_EQ(asked, 3) << "no write under way: nothing to ask";
}

TEST(Seats, AFullServerLetsARequestWaitingForAThreadGiveWayOnlyWhenNothingElseDoes) {
  Floor f({.max_total = 6, .max_per_address = 6, .share = 1});
  const auto t0 = f.t0;
  std::vector<std::string> answered_busy;
  // Waiting requests: three of an account (past its share: no till) and one of a till.
  std::map<std::string, std::shared_ptr<Turn>> turns;
  auto wait = [&](const std::string& name, Clock::duration after) {
    auto turn = std::make_shared<Turn>([&answered_busy, name] { answered_busy.push_back(name); });
    f.held.at(name)->wait_for_turn(turn, t0 + after);
    turns[name] = turn;
  };
  f.open_all({{"u9 first", "a", Phase::busy, 0s, 9},
              {"u9 second", "b", Phase::busy, 1s, 9},
              {"u9 third", "c", Phase::busy, 2s, 9},
              {"till", "t", Phase::busy, 0s, 1},
              {"idle", "d", Phase::idle, 0s},
              {"answering", "e", Phase::busy, 0s}});
  wait("u9 first", 0s);
  wait("u9 second", 1s);
  wait("u9 third", 2s);
  wait("till", 0s);

  // The idle connection goes first, closed quietly.
  EXPECT_TRUE(f.open("new1", "n1", Phase::busy, t0 + 3s));
  EXPECT_EQ(f.cut, std::vector<std::string>{"idle"});
  EXPECT_TRUE(answered_busy.empty());
  // Then the account's newest waiting request, answered 503 and never run.
  EXPECT_TRUE(f.open("new2", "n2", Phase::busy, t0 + 3s));
  EXPECT_EQ(answered_busy, std::vector<std::string>{"u9 third"});
  EXPECT_TRUE(turns.at("u9 third")->gave_way());
  EXPECT_FALSE(turns.at("u9 third")->begin());
  // One that a thread took meanwhile answers its request: it never gives way.
  EXPECT_TRUE(turns.at("u9 second")->begin());
  EXPECT_FALSE(turns.at("u9 second")->give_way());
  EXPECT_TRUE(f.open("new3", "n3", Phase::busy, t0 + 3s));
  EXPECT_EQ(answered_busy, (std::vector<std::string>{"u9 third", "u9 first"}));
  // Within its share the account and the till keep theirs: nothing gives way.
  EXPECT_FALSE(f.open("new4", "n4", Phase::busy, t0 + 3s));
  EXPECT_TRUE(f.held.count("till") && f.held.count("answering"));
  // The till's own address takes its waiting request's seat.
  EXPECT_TRUE(f.open("till again", "t", Phase::busy, t0 + 4s));
  EXPECT_EQ(answered_busy.back(), "till");
  EXPECT_EQ(f.seats.open(), 6u);
}

TEST(Seats, AFullServerLetsAnAnswerWhoseReaderStoppedGiveWayLikeAConnectionDoingNothing) {
  Floor f({.max_total = 11, .max_per_address = 11, .share = 2});
  const auto t0 = f.t0;
  std::vector<std::string> answered_busy;
  auto turn = std::make_shared<Turn>([&answered_busy] { answered_busy.push_back("waiting"); });
  // Answers being written since t0 + `began`, their readers last taking a byte at
  // t0 + `last` (none: nothing taken since the write began).
  auto writing = [&](const std::string& name, Clock::duration began, std::optional<Clock::duration> last) {
    f.held.at(name)->write_begins(t0 + began);
    if (last) f.held.at(name)->taken(1024, t0 + *last);
  };
  // a: four anonymous readers; b: two; a till (user 1, within its share) whose reader
  // stopped; an account's request waiting for a thread; an idle connection; one
  // answer written whole long ago, its reader owing nothing.
  f.open_all({{"a stopped 8 s", "a", Phase::busy, 0s},
              {"a stopped 5 s", "a", Phase::busy, 0s},
              {"a reading", "a", Phase::busy, 0s},
              {"a begun 1 s ago", "a", Phase::busy, 0s},
              {"b stopped 9 s", "b", Phase::busy, 0s},
              {"b answering", "b", Phase::busy, 0s},
              {"till stopped 9 s", "t", Phase::busy, 0s, 1},
              {"waiting", "w", Phase::busy, 0s},
              {"idle", "d", Phase::idle, 0s},
              {"answered", "g", Phase::busy, 0s}});
  writing("a stopped 8 s", 0s, 2s);
  writing("a stopped 5 s", 0s, 5s);
  writing("a reading", 0s, 9500ms);
  writing("a begun 1 s ago", 9s, std::nullopt);
  writing("b stopped 9 s", 0s, 1s);
  writing("till stopped 9 s", 0s, 1s);
  f.held.at("waiting")->wait_for_turn(turn, t0);
  f.held.at("answered")->write_begins(t0);
  f.held.at("answered")->wrote(t0 + 1s);
  const auto now = t0 + 10s;

  // Nothing is cut while a seat is free: a reader that stopped has a minute.
  EXPECT_TRUE(f.seats.overdue(now).empty());
  EXPECT_TRUE(f.open("last free seat", "h", Phase::busy, now));
  EXPECT_TRUE(f.cut.empty());
  // Full: the address holding the most gives its readers that stopped first, the one
  // stopped the longest first, though the idle connection and b's reader are older;
  // each answer is dropped and its connection reset.
  EXPECT_TRUE(f.open("new1", "n1", Phase::busy, now));
  EXPECT_TRUE(f.open("new2", "n2", Phase::busy, now));
  EXPECT_TRUE(f.open("new3", "n3", Phase::busy, now));
  EXPECT_EQ(f.reset, (std::vector<std::string>{"a stopped 8 s", "a stopped 5 s", "b stopped 9 s"}));
  // Then the connection doing nothing, closed quietly.
  EXPECT_TRUE(f.open("new4", "n4", Phase::busy, now));
  EXPECT_EQ(f.cut.back(), "idle");
  EXPECT_EQ(f.reset.size(), 3u);
  // A reader that took a byte within the last 2 s, an answer begun less than 2 s ago
  // and a till's answer to a stranger never give way: the waiting request does, last.
  EXPECT_TRUE(answered_busy.empty());
  EXPECT_TRUE(f.open("new5", "n5", Phase::busy, now));
  EXPECT_EQ(answered_busy, std::vector<std::string>{"waiting"});
  EXPECT_FALSE(f.open("new6", "n6", Phase::busy, now));
  // 2 s after it began, the answer nobody took gives way too; the till's only to its
  // own address.
  EXPECT_TRUE(f.open("new7", "n7", Phase::busy, now + 1500ms));
  EXPECT_EQ(f.reset.back(), "a begun 1 s ago");
  EXPECT_FALSE(f.open("new8", "n8", Phase::busy, now + 1500ms));
  EXPECT_TRUE(f.open("till again", "t", Phase::busy, now + 1500ms, 1));
  EXPECT_EQ(f.reset.back(), "till stopped 9 s");
  EXPECT_TRUE(f.held.count("a reading") && f.held.count("b answering") && f.held.count("answered"));
  EXPECT_EQ(f.seats.open(), 11u);
}

TEST(Seats, ACrowdsNextConnectionNeverPushesOutAClientHoldingNoMoreThanIt) {
  Floor f({.max_total = 6, .max_per_address = 6});
  // A crowd of three, two of them idle; a pair; a lone connection not read yet.
  f.open_all({{"crowd busy", "a", Phase::busy, 0s},
              {"crowd idle 1", "a", Phase::idle, 1s},
              {"crowd idle 2", "a", Phase::idle, 2s},
              {"pair idle", "b", Phase::idle, 0s},
              {"pair busy", "b", Phase::busy, 0s},
              {"lone", "c", Phase::fresh, 0s}});
  // The crowd's next connections take its own idle ones, though the others' are older.
  EXPECT_TRUE(f.open("crowd new 1", "a", Phase::busy, f.t0 + 3s));
  EXPECT_TRUE(f.open("crowd new 2", "a", Phase::busy, f.t0 + 3s));
  EXPECT_EQ(f.cut, (std::vector<std::string>{"crowd idle 1", "crowd idle 2"}));
  // With none left it is refused rather than take the pair's or the lone one's.
  EXPECT_FALSE(f.open("crowd new 3", "a", Phase::busy, f.t0 + 3s));
  // The pair's next one may take from the crowd only (nothing to give) or itself.
  EXPECT_TRUE(f.open("pair new", "b", Phase::busy, f.t0 + 3s));
  EXPECT_EQ(f.cut.back(), "pair idle");
  // A new address takes the lone one: it holds more than none.
  EXPECT_TRUE(f.open("stranger", "d", Phase::busy, f.t0 + 3s));
  EXPECT_EQ(f.cut.back(), "lone");
  EXPECT_EQ(f.seats.open(), 6u);
}

TEST(Seats, InputWaitingBehindAnAnswerIsJudgedOnlyOnceTheAnswerIsWritten) {
  Floor f({.head_time = 5s, .stall_time = 5s});
  const auto t0 = f.t0;
  // A pipelined request's head began with the request before it, whose answer is
  // written for 20 s to a reader that keeps taking it.
  f.open("pipelined", "a", Phase::head, t0);
  auto& seat = *f.held.at("pipelined");
  std::uint64_t taken = 0;
  for (int s = 0; s < 20; ++s) {
    seat.write_begins(t0 + std::chrono::seconds(s));
    EXPECT_TRUE(f.seats.overdue(t0 + std::chrono::seconds(s) + 500ms).empty());
    seat.taken(taken += 64 * 1024, t0 + std::chrono::seconds(s + 1));
    seat.wrote(t0 + std::chrono::seconds(s + 1));
  }
  EXPECT_TRUE(f.seats.overdue(t0 + 24s).empty());
  for (auto& cut : f.seats.overdue(t0 + 26s)) cut();
  EXPECT_EQ(f.late, std::vector<std::string>{"pipelined"});
}

TEST(BodyLimits, TheHeadDecidesWhatABodyMaySend) {
  const BodyLimits limits{.max_body = 16000, .form = 256, .anonymous = 8, .realtime = 1000};
  struct Case {
    const char* name;
    BodyHead head;
    int refusal;
    std::uint64_t limit;
    bool hold_declared;
    bool may_use_kept;
  } cases[] = {
      {"a sign-in form", {.declared = 8}, 0, 8, false, false},
      {"anonymous, more than a sign-in form", {.declared = 9}, 413, 0, false, false},
      {"anonymous, to an upload route", {.declared = 9, .upload = true}, 413, 0, false, false},
      {"anonymous, chunked", {.chunked = true}, 0, 8, false, false},
      {"anonymous, over the largest body", {.declared = 16001, .signed_in = false}, 413, 0, false, false},
      {"signed in, a form", {.declared = 256, .signed_in = true}, 0, 256, false, true},
      {"signed in, over the form limit", {.declared = 257, .signed_in = true}, 413, 0, false, false},
      {"signed in, a poll", {.declared = 1000, .signed_in = true, .realtime = true}, 0, 1000, false, false},
      {"signed in, a small poll", {.declared = 100, .signed_in = true, .realtime = true}, 0, 256, false, true},
      {"signed in, a poll too large", {.declared = 1001, .signed_in = true, .realtime = true}, 413, 0, false, false},
      {"an upload the flags allow", {.declared = 16000, .signed_in = true, .upload = true, .may_upload = true},
       0, 16000, true, false},
      {"a small upload the flags allow", {.declared = 100, .signed_in = true, .upload = true, .may_upload = true},
       0, 256, true, true},
      {"an upload the flags refuse", {.declared = 257, .signed_in = true, .upload = true}, 403, 0, false, false},
      {"a chunked upload the flags refuse", {.chunked = true, .signed_in = true, .upload = true}, 403, 0, false, false},
      // Small enough for any route: the route answers in its own way.
      {"a small upload the flags refuse", {.declared = 256, .signed_in = true, .upload = true}, 0, 256, false, true},
      {"an upload over the largest body", {.declared = 16001, .signed_in = true, .upload = true, .may_upload = true},
       413, 0, false, false},
  };
  for (const auto& c : cases) {
    const auto v = judge_body(limits, c.head);
    EXPECT_EQ(v.refusal, c.refusal) << c.name;
    if (c.refusal) continue;
    EXPECT_EQ(v.limit, c.limit) << c.name;
    EXPECT_EQ(v.hold_declared, c.hold_declared) << c.name;
    EXPECT_EQ(v.may_use_kept, c.may_use_kept) << c.name;
  }
}

TEST(BodyBudget, BodiesShareTheGeneralPartByAddressAndGiveBackWhatTheyHeld) {
  BodyBudget budget({.total = 100, .kept = 20, .per_address = 50});
  using Hold = BodyBudget::Hold;
  Hold a1(budget, {"a"}), a2(budget, {"a"}), b(budget, {"b"}), c(budget, {"c"});
  EXPECT_TRUE(a1.take(30));
  EXPECT_TRUE(a2.take(20));
  EXPECT_FALSE(a2.take(1)) << "past the address's share";
  EXPECT_TRUE(b.take(30));
  EXPECT_FALSE(c.take(1)) << "the general part (80) is full";
  EXPECT_EQ(budget.held(), 80u);
  // Given back when released, and when a hold goes.
  a1.release();
  EXPECT_EQ(a1.held(), 0u);
  EXPECT_TRUE(c.take(30));
  { Hold gone = std::move(c); }
  EXPECT_EQ(budget.held(), 50u);
  EXPECT_TRUE(a2.take(30));
  EXPECT_EQ(budget.held(), 80u);
}

TEST(BodyBudget, TheKeptPartServesOnlySmallSignedInBodiesAQuarterPerAddressAndPerUser) {
  BodyBudget budget({.total = 100, .kept = 40, .per_address = 100});
  using Hold = BodyBudget::Hold;
  // An upload fills the general part; an anonymous body and another upload find no room.
  Hold upload(budget, {"u"});
  EXPECT_TRUE(upload.take(60));
  EXPECT_FALSE(Hold(budget, {"x"}).take(1));
  EXPECT_FALSE(Hold(budget, {"x", 7, false}).take(1));

  // Cart saves of signed-in sessions still get in, from the kept part.
  Hold save(budget, {"till1", 1, true});
  EXPECT_TRUE(save.take(10));
  EXPECT_FALSE(save.take(1)) << "one address holds a quarter of the kept part";
  Hold same_user(budget, {"till2", 1, true});
  EXPECT_FALSE(same_user.take(1)) << "one user holds a quarter of the kept part, from any address";
  Hold others[] = {{budget, {"till2", 2, true}}, {budget, {"till3", 3, true}}, {budget, {"till4", 4, true}}};
  for (auto& h : others) EXPECT_TRUE(h.take(10));
  EXPECT_FALSE(Hold(budget, {"till5", 5, true}).take(1)) << "the kept part is full";
  EXPECT_EQ(budget.held(), 100u);

  // What goes back to the general part is taken from there first.
  upload.release();
  Hold next(budget, {"till1", 1, true});
  EXPECT_TRUE(next.take(50));
  save.release();
  for (auto& h : others) h.release();
  next.release();
  EXPECT_EQ(budget.held(), 0u);
  Hold again(budget, {"till1", 1, true});
  EXPECT_TRUE(again.take(10));
  EXPECT_TRUE(Hold(budget, {"till1", 1, true}).take(50)) << "the general part first: the kept one holds 10 at most";
}
