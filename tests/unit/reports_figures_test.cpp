/*
 * Tests how report figures become text and cents. money_text and unit_price_text group thousands
 * and give pos::kUnshowableFigure past a bound. ShownTotal adds the cents each row shows.
 * line_amount_sql, evaluated by the database, must match line_cents for every line, and
 * checked_sum and checked_value turn out-of-bound prices into NULL. The span helpers give
 * half-open timestamp ranges. The SQL test runs in a DbTest fixture and creates its own table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/bounds.hpp"
#include "db_test_support.hpp"
#include "platform/util/cents.hpp"
#include "reports/figures.hpp"

namespace {

namespace r = pos::reports;

// Amounts are shown to two decimals: 999.999 becomes 1,000.00. A negative that rounds to zero,
// such as -0.004, shows as 0.00 with no minus sign.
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

// 1e15 still prints in full while 1.5e15 does not, so the bound lies between them. Infinities and
// NaN also give the unshowable text.
TEST(MoneyText, FiguresBeyondWhatAPageShowsSayThat) {
  const std::string unshowable(pos::kUnshowableFigure);
  for (double amount : {1e200, -1.7e308, 1e15 * 1.5, std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(r::money_text(amount), unshowable) << amount;
  EXPECT_EQ(r::money_text(1e15), "1,000,000,000,000,000.00");
}

// Prices keep up to four decimals and at least two. So 19.995 keeps three, 12.5 is padded to
// 12.50, and 0.00005 rounds up to 0.0001.
TEST(UnitPriceText, AsTheReceiptShowsItWithGroupedThousands) {
  struct Case {
    double price;
    const char* text;
  };
  const Case cases[] = {
      {19.995, "19.995"},        {12.5, "12.50"},      {0.0445, "0.0445"},         {3, "3.00"},
      {0.00005, "0.0001"},       {0.1 + 0.2, "0.30"},  {1234.5675, "1,234.5675"}, {1e9, "1,000,000,000.00"},
      {1e14, "100,000,000,000,000.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(r::unit_price_text(c.price), c.text) << c.price;
  const std::string unshowable(pos::kUnshowableFigure);
  for (double price : {1e300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(r::unit_price_text(price), unshowable) << price;
}

// Each add counts the cents its row shows, so 59.985 and 19.995 count as 59.99 and 20.00 and the
// total is 80.29. Once an amount past the bound is added, value is NaN, even after a later
// ordinary add.
TEST(ShownTotal, AddsTheCentsEachRowShows) {
  r::ShownTotal total;
  for (double amount : {0.1, 0.2, 59.985, 19.995}) total.add(amount);  // rows show 0.10, 0.20, 59.99, 20.00
  EXPECT_EQ(total.value(), 80.29);
  EXPECT_EQ(r::ShownTotal().value(), 0);
  r::ShownTotal beyond;
  beyond.add(10);
  beyond.add(2e15);
  beyond.add(5);
  EXPECT_TRUE(std::isnan(beyond.value()));
}

// The reports sum lines in SQL; each must come to the cents checkout charged.
class LineAmountSql : public pos::testing::DbTest {};

// Every line goes through both line_cents in C++ and the SQL expression in the database. The two
// roundings must agree on hand-worked cases, a dense grid of short prices, near-halves and random
// doubles.
TEST_F(LineAmountSql, ChargesWhatCheckoutCharges) {
  pos::db::Session s(pool());
  s.exec("CREATE TABLE line (id INT PRIMARY KEY, price DOUBLE NOT NULL, quantity INT NOT NULL)");
  struct Line {
    double price;
    long long quantity;
  };
  std::vector<Line> lines;
  // Worked by hand: the price kept to four decimals, then the line rounded once.
  struct Case {
    double price;
    long long quantity;
    long long cents;
  };
  // Traced by the rule above: 0.00004 kept to four decimals is 0.0000, so 1000 of them cost 0
  // cents. 1.00004999 keeps 1.0000, and 50 of them give 5000. 1.0000500001 keeps 1.0001, so 50
  // give 50.005, which rounds once to 5001.
  const Case cases[] = {
      {19.995, 3, 5999},  {19.995, 1, 2000},  {0.005, 1, 1},        {1.005, 1, 101},       {2.675, 1, 268},
      {0.1, 3, 30},       {1.015, 1, 102},    {0.00005, 100, 1},    {0.00004, 1000, 0},    {0.0049, 1, 0},
      {0, 7, 0},          {1234.5675, 1, 123457}, {1.00004999, 50, 5000}, {1.0000500001, 50, 5001},
      {1e9, 1000000, 100000000000000000}, {999999999.9999, 999999, 99999899999990000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pos::line_cents(c.price, c.quantity), c.cents) << c.price << " x " << c.quantity;
    lines.push_back({c.price, c.quantity});
  }
  // Every price of up to four decimals to 3.0000, halves of ten-thousandths, prices of ten decimals
  // on either side of those halves, and arbitrary doubles, each at a few quantities.
  for (long long k = 0; k <= 30000; ++k)
    for (long long q : {1, 3, 7}) lines.push_back({static_cast<double>(k) / 10000, q});
  // Odd k over 20000 gives exact halves of ten-thousandths, such as 0.00005 and 0.00015, where
  // rounding the price to four decimals has to choose a side.
  for (long long k = 1; k <= 40000; k += 2)
    for (long long q : {1, 3}) lines.push_back({static_cast<double>(k) / 20000, q});
  // Offsets of 1e-10 and 1e-11 put the price just below or just above each half, so both roundings
  // must tell which side the price lies on.
  for (long long k = 0; k < 2000; ++k)
    for (double off : {-1e-10, -1e-11, 1e-11, 1e-10})
      for (long long q : {1, 50}) lines.push_back({(static_cast<double>(k) + 0.5) / 10000 + off, q});
  // The fixed seed gives the same 20,000 random lines on every run.
  std::mt19937_64 random(35);
  std::uniform_real_distribution<double> price(0, 2000);
  std::uniform_int_distribution<long long> quantity(1, 1000);
  for (int i = 0; i < 20000; ++i) lines.push_back({price(random), quantity(random)});

  // Rows are inserted in batches of up to 1000, one statement per batch with three placeholders
  // per row. Each row's vector index becomes its id, so the query results can be matched back to
  // the lines.
  for (std::size_t from = 0; from < lines.size(); from += 1000) {
    std::string sql = "INSERT INTO line (id, price, quantity) VALUES ";
    pos::db::Params params;
    for (std::size_t i = from; i < std::min(lines.size(), from + 1000); ++i) {
      sql += i == from ? "(?, ?, ?)" : ", (?, ?, ?)";
      params.insert(params.end(), {static_cast<long long>(i), lines[i].price, lines[i].quantity});
    }
    s.exec(sql, params);
  }
  // checked must reach lines.size(), so the query has to return every inserted row.
  std::size_t checked = 0;
  // Compared in whole cents: a double holds no cents of the largest lines.
  for (const auto& row : s.query("SELECT id, CAST(" + r::line_amount_sql("price", "quantity") +
                                 " * 100 AS SIGNED) AS cents FROM line")) {
    const Line& line = lines.at(static_cast<std::size_t>(row["id"].as_int()));
    ASSERT_EQ(row["cents"].as_int(), pos::line_cents(line.price, line.quantity))
        << std::setprecision(17) << line.price << " x " << line.quantity;
    ++checked;
  }
  EXPECT_EQ(checked, lines.size());

  // Summed, the lines stay in whole cents (3 and 1 at 19.995: 59.99 + 20.00, not 79.98); a price
  // beyond the bound makes the sum NULL.
  const std::string sum = r::checked_sum(r::line_amount_sql("price", "quantity"), {"price"});
  // Ids 0 and 1 are 19.995 x 3 and 19.995 x 1, which give 59.99 + 20.00 = 79.99.
  EXPECT_EQ(s.scalar("SELECT " + sum + " FROM line WHERE id < 2").as_double(), 79.99);
  // 1e300 lies past the bound on the price column given to checked_sum and checked_value, so this
  // one row turns the whole sum NULL.
  s.exec("INSERT INTO line (id, price, quantity) VALUES (-1, 1e300, 2)");
  EXPECT_TRUE(s.scalar("SELECT " + sum + " FROM line").is_null());
  const std::string one = r::checked_value(r::line_amount_sql("price", "quantity"), {"price"});
  EXPECT_TRUE(s.scalar("SELECT " + one + " FROM line WHERE id = -1").is_null());
  // The same expression, for a row within the bound, gives that line's amount, here 19.995 x 3 =
  // 59.99.
  EXPECT_EQ(s.scalar("SELECT " + one + " FROM line WHERE id = 0").as_double(), 59.99);
}

// Each span runs from midnight of its first day to the midnight after its last day. 2028 is a leap
// year, so its February 28 ends on the 29th, while 2027's ends on March 1.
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
