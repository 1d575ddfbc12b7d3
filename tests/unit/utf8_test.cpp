// Characters of UTF-8 text as the database counts them, and the byte
// sequences it refuses.
#include <gtest/gtest.h>

#include <string>

#include "platform/util/utf8.hpp"

namespace {

TEST(Utf8Characters, CountsCodePointsOfWellFormedText) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"Tea", 3},
      {"\xD8\xB4\xD8\xA7\xD9\x8A", 3},             // Arabic, two bytes each
      {"\xE2\x82\xAC", 1},                          // U+20AC
      {"\xF0\x9F\x98\x80", 1},                      // U+1F600, four bytes
      {"\xF4\x8F\xBF\xBF", 1},                      // U+10FFFF, the last code point
      {"\xEF\xBF\xBF\xEE\x80\x80", 2},              // U+FFFF and U+E000 beside the surrogates
      {std::string("a\0b", 3), 3},                  // NUL is a character
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(pos::utf8_characters(text), count) << text;
}

TEST(Utf8Characters, RefusesWhatIsNoUtf8) {
  const std::string cases[] = {
      "Caf\xE9",             // a Latin-1 byte
      "\x80",                // a continuation byte alone
      "\xC3",                // a lead byte cut short
      "\xE2\x82",            // three-byte form cut short
      "\xC0\xAF",            // overlong "/"
      "\xC1\xBF",            // overlong
      "\xE0\x80\xAF",        // overlong in three bytes
      "\xF0\x8F\xBF\xBF",    // overlong in four bytes
      "\xED\xA0\x80",        // a surrogate, U+D800
      "\xED\xBF\xBF",        // U+DFFF
      "\xF4\x90\x80\x80",    // past U+10FFFF
      "\xF5\x80\x80\x80",    // no such lead byte
      "\xFF",
      "a\xE2\x28\xA1",       // a continuation byte that is not one
  };
  for (const auto& text : cases) EXPECT_EQ(pos::utf8_characters(text), std::nullopt) << testing::PrintToString(text);
}

}  // namespace
