/*
 * Tests the settings input readers: read_whole_number and read_decimal_number return an empty
 * optional for text they refuse and the number otherwise.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/input.hpp"

namespace {

using pos::settings::read_decimal_number;
using pos::settings::read_whole_number;

// Spaces, including no-break spaces, a plus sign, leading zeros, Arabic-Indic digits and single
// underscores between digits are all accepted. Doubled, leading or trailing underscores, fractions
// and inner spaces are refused, and a minus sign only passes with allow_minus. Both long long
// limits are read exactly, and one past the maximum is refused.
TEST(SettingsInput, WholeNumbers) {
  struct Case {
    const char* text;
    bool allow_minus;
    std::optional<long long> value;
  };
  const Case cases[] = {
      {"7", false, 7},          {" +07 ", false, 7},        {"1_000", false, 1000},
      {"٣", false, 3},          {"\u00a012\u00a0", false, 12}, {"-5", true, -5},
      {"-5", false, {}},        {"", false, {}},            {"  ", false, {}},
      {"1__0", false, {}},      {"_1", false, {}},          {"1_", false, {}},
      {"2.5", false, {}},       {"a", false, {}},           {"+", false, {}},
      {"1 2", false, {}},       {"9223372036854775807", false, std::numeric_limits<long long>::max()},
      {"9223372036854775808", false, {}},
      {"-9223372036854775808", true, std::numeric_limits<long long>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(read_whole_number(c.text, c.allow_minus), c.value) << c.text;
}

// Infinity and NaN spellings, exponents, and overflow to infinity all come back as values. A comma
// as the decimal point, a percent sign and a bare exponent are refused.
TEST(SettingsInput, DecimalNumbers) {
  EXPECT_EQ(read_decimal_number(" 12.5 "), 12.5);
  EXPECT_EQ(read_decimal_number("1_0.2_5"), 10.25);
  EXPECT_EQ(read_decimal_number(".5"), 0.5);
  EXPECT_EQ(read_decimal_number("-1e2"), -100);
  EXPECT_EQ(read_decimal_number("١٥"), 15);
  EXPECT_EQ(read_decimal_number("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_decimal_number("INF"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_decimal_number("1e999"), std::numeric_limits<double>::infinity());
  auto nan = read_decimal_number("+nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  for (const char* bad : {"", "abc", "1,5", "1__0", "_1", "12.5%", "infinite", "1e"})
    EXPECT_FALSE(read_decimal_number(bad)) << bad;
}

}  // namespace
