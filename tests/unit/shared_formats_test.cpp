// Date-time and amount texts of the receipts and the kitchen ticket.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "core/bounds.hpp"
#include "shared/formats.hpp"

namespace {

using pos::reformat_stored;

TEST(ReceiptFormat, TwelveHourClock) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {"2025-03-07 00:30:00", "12:30 AM"},  // the hour after midnight is 12
      {"2025-03-07 00:00:59", "12:00 AM"},
      {"2025-03-07 12:00:00", "12:00 PM"},
      {"2025-03-07 14:05:09", "02:05 PM"},
      {"2025-03-07 19:05:00", "07:05 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(reformat_stored(std::string(c.stored), "%I:%M %p"), c.shown) << c.stored;
}

TEST(ReceiptFormat, StoredTextKeepsItsFieldsWithoutTimeZone) {
  const std::string stored = "2025-03-07 14:05:09";
  EXPECT_EQ(reformat_stored(stored, "%Y-%m-%d"), "2025-03-07");
  EXPECT_EQ(reformat_stored(stored, "%H:%M:%S"), "14:05:09");
  EXPECT_EQ(reformat_stored(stored, "%Y-%m-%d %H:%M"), "2025-03-07 14:05");
  // Weekday and month names are derived from the date and are English.
  EXPECT_EQ(reformat_stored(stored, "%A, %B %d, %Y"), "Friday, March 07, 2025");
  EXPECT_EQ(reformat_stored(std::string("2024-02-29 23:59:59.250000"), "%A, %B %d, %Y %H:%M:%S"),
            "Thursday, February 29, 2024 23:59:59");
}

TEST(ReceiptFormat, MissingOrUnreadableStampsGiveNoText) {
  EXPECT_EQ(reformat_stored(std::nullopt, "%Y-%m-%d"), "");
  EXPECT_EQ(reformat_stored(std::string(""), "%Y-%m-%d"), "");
  EXPECT_EQ(reformat_stored(std::string("yesterday"), "%Y-%m-%d"), "");
  EXPECT_EQ(reformat_stored(std::string("2025-13-01 00:00:00"), "%Y-%m-%d"), "");
}

TEST(ReceiptFormat, MoneyHasTwoDecimals) {
  EXPECT_EQ(pos::money_text(0), "0.00");
  EXPECT_EQ(pos::money_text(57), "57.00");
  EXPECT_EQ(pos::money_text(2.68), "2.68");
  EXPECT_EQ(pos::money_text(1234567.891), "1234567.89");
  // Never a cut-off row of digits or "inf" on a receipt or an invoice.
  EXPECT_EQ(pos::money_text(1e200), std::string(pos::kUnshowableFigure));
  EXPECT_EQ(pos::money_text(-std::numeric_limits<double>::infinity()), std::string(pos::kUnshowableFigure));
  EXPECT_EQ(pos::money_text(24.075), "24.08");
  EXPECT_EQ(pos::money_text(-8.99e-15), "0.00");
  EXPECT_EQ(pos::money_text(-1.005), "-1.01");
}

TEST(StockFormat, SixDecimalsWithoutTrailingZeros) {
  const std::pair<double, const char*> cases[] = {
      {0.0075, "0.0075"}, {3, "3"},       {-0.5, "-0.5"},       {0.1 + 0.2, "0.3"},        {0.000001, "0.000001"},
      {1e-7, "0"},        {-1e-7, "0"},   {38.626, "38.626"},   {1000000, "1000000"},      {0.0000005, "0.000001"},
  };
  for (const auto& [stock, text] : cases) EXPECT_EQ(pos::stock_text(stock), text) << stock;
  EXPECT_EQ(pos::stock_text(1e200), std::string(pos::kUnshowableFigure));
}

}  // namespace
