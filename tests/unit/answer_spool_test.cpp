// The answer spool: a body past its window keeps the window in memory and the rest in
// an unlinked file, read back byte for byte; the files' disk is bounded, a large
// answer waiting for room until another is let go (or its reader leaves).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/http/answer_spool.hpp"

namespace {

using namespace std::chrono_literals;
using pos::http::AnswerSpool;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::size_t files_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

struct SpoolDir {
  std::filesystem::path path;
  SpoolDir() {
    path = std::filesystem::temp_directory_path() / ("pos-spool-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~SpoolDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(AnswerSpool, ABodyPastItsWindowIsReadBackWholeAndLeavesNoFileBehind) {
  SpoolDir dir;
  AnswerSpool spool;
  spool.set_rules({.window = 1000, .disk = 1 << 20, .dir = dir.path});
  struct Case {
    std::size_t size;
    AnswerSpool::Outcome outcome;
  } cases[] = {{0, AnswerSpool::Outcome::fits},
               {1000, AnswerSpool::Outcome::fits},
               {1001, AnswerSpool::Outcome::spooled},
               {250'000, AnswerSpool::Outcome::spooled}};
  for (const auto& c : cases) {
    const std::string original = pattern(c.size);
    std::string body = original;
    auto result = spool.spool(body);
    EXPECT_EQ(result.outcome, c.outcome) << c.size;
    if (c.outcome == AnswerSpool::Outcome::fits) {
      EXPECT_EQ(body, original) << "left as it was";
      continue;
    }
    EXPECT_TRUE(body.empty()) << "its memory is given back";
    EXPECT_EQ(files_in(dir.path), 0u) << "the file has no name";
    EXPECT_EQ(spool.on_disk(), c.size - 1000);
    ASSERT_EQ(result.body->size(), c.size);
    EXPECT_EQ(result.body->in_memory(), 1000u);
    // Read in pieces that cross the window's end, as the connection reads it.
    std::string back;
    for (std::size_t step : {300u, 4096u, 65536u}) {
      back.clear();
      while (back.size() < c.size) back += result.body->read(back.size(), step);
      EXPECT_EQ(back, original) << c.size << " read " << step << " at a time";
    }
    EXPECT_EQ(result.body->read(c.size, 10), "") << "nothing past the end";
    result.body.reset();
    EXPECT_EQ(spool.on_disk(), 0u) << "its disk given back with it";
  }
}

TEST(AnswerSpool, AFullDiskHoldsALargeAnswerUntilRoomIsGivenBackOrItsReaderLeaves) {
  SpoolDir dir;
  AnswerSpool spool;
  spool.set_rules({.window = 100, .disk = 10'000, .dir = dir.path});
  std::string first = pattern(8'100);
  auto held = spool.spool(first);
  ASSERT_EQ(held.outcome, AnswerSpool::Outcome::spooled);

  // Larger than the whole bound: it must go from memory, at once.
  std::string huge = pattern(10'101);
  EXPECT_EQ(spool.spool(huge).outcome, AnswerSpool::Outcome::too_large);
  EXPECT_EQ(huge.size(), 10'101u);

  // One that fits in its window never waits.
  std::string small = pattern(100);
  EXPECT_EQ(spool.spool(small).outcome, AnswerSpool::Outcome::fits);

  // 4,000 more do not fit beside the 8,000 held: it waits until they are let go.
  auto waiting = std::async(std::launch::async, [&] {
    std::string second = pattern(4'100);
    return spool.spool(second).outcome;
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  held.body.reset();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), AnswerSpool::Outcome::spooled);
  EXPECT_EQ(spool.on_disk(), 0u) << "the second was let go with its result";

  // A reader that leaves while its answer waits for room: nothing is spooled.
  std::string again = pattern(8'100);
  auto kept = spool.spool(again);
  std::atomic<bool> gone{false};
  auto leaving = std::async(std::launch::async, [&] {
    std::string third = pattern(4'100);
    return spool.spool(third, [&] { return gone.load(); }).outcome;
  });
  gone = true;
  ASSERT_EQ(leaving.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(leaving.get(), AnswerSpool::Outcome::gone);
  EXPECT_EQ(spool.on_disk(), 8'000u);
}
