#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/bounds.hpp"
#include "reports/figures.hpp"

namespace {

namespace r = pos::reports;

TEST(MoneyText, TwoDecimalsWithGroupedThousands) {
  struct Case {
    double amount;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.00"},           {70, "70.00"},          {1234.5, "1,234.50"},
      {999.999, "1,000.00"}, {-40, "-40.00"},        {-1234567.891, "-1,234,567.89"},
      {-0.004, "0.00"},      {100000, "100,000.00"}, {0.1 + 0.2, "0.30"},
  };
  for (const auto& c : cases) EXPECT_EQ(r::money_text(c.amount), c.text) << c.amount;
}

TEST(MoneyText, FiguresBeyondWhatAPageShowsSayThat) {
  const std::string unshowable(pos::kUnshowableFigure);
  for (double amount : {1e200, -1.7e308, 1e15 * 1.5, std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(r::money_text(amount), unshowable) << amount;
  EXPECT_EQ(r::money_text(1e15), "1,000,000,000,000,000.00");
}

TEST(Spans, HalfOpenRangesCrossMonthAndYearEnds) {
  struct Case {
    r::Span span;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {r::day_span({2026, 12, 31}), "2026-12-31 00:00:00", "2027-01-01 00:00:00"},
      {r::day_span({2028, 2, 28}), "2028-02-28 00:00:00", "2028-02-29 00:00:00"},
      {r::day_span({2027, 2, 28}), "2027-02-28 00:00:00", "2027-03-01 00:00:00"},
      {r::month_span(2026, 12), "2026-12-01 00:00:00", "2027-01-01 00:00:00"},
      {r::month_span(2026, 1), "2026-01-01 00:00:00", "2026-02-01 00:00:00"},
      {r::year_span(2026), "2026-01-01 00:00:00", "2027-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.span.from, c.from);
    EXPECT_EQ(c.span.to, c.to);
  }
}

}  // namespace
