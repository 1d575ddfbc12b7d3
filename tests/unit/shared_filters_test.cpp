/*
 * Tests the shared list and export helpers. parse_day accepts only real dates. The range builders
 * turn typed dates into SQL conditions with bound parameters. day_range and page_number read a
 * query map and fall back to defaults. Page works out page counts and offsets. FittedSheet
 * measures the text it writes so that column widths can be fitted.
 */
#include <gtest/gtest.h>

#include <climits>

#include "shared/export_sheet.hpp"
#include "shared/filters.hpp"

namespace {

namespace r = pos;

// Builds the query map from literal pairs through add, one pair at a time.
pos::http::MultiMap query(std::initializer_list<std::pair<const char*, const char*>> items) {
  pos::http::MultiMap q;
  for (const auto& [k, v] : items) q.add(k, v);
  return q;
}

// Month and day may have one digit and are padded in text(). The year must be four ASCII digits
// and nothing may follow. February 29 passes only in a leap year.
TEST(ParseDay, RealDaysWrittenYearMonthDay) {
  struct Case {
    const char* text;
    bool ok;
    const char* normal;
  };
  const Case cases[] = {
      {"2024-03-07", true, "2024-03-07"}, {"2024-3-7", true, "2024-03-07"},  {"2024-02-29", true, "2024-02-29"},
      {"2023-02-29", false, ""},          {"2024-02-30", false, ""},         {"2024/03/07", false, ""},
      {"24-03-07", false, ""},            {"2024-03-07 ", false, ""},        {"2024-13-01", false, ""},
      {"2024-00-10", false, ""},          {"", false, ""},                   {"2024-03-071", false, ""},
      {"٢٠٢٤-03-07", false, ""},
  };
  for (const auto& c : cases) {
    auto d = r::parse_day(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d && c.ok) {
      EXPECT_EQ(d->text(), c.normal);
    }
  }
}

// The end bound is the midnight after the end day, taken in by <=, so 2024-12-31 ends at
// 2025-01-01 00:00:00. Empty texts leave both bounds unset, and any text that is not a real day
// throws BadDate.
TEST(DateTimeRange, EndTakesInTheFollowingMidnight) {
  auto range = r::date_time_range("2024-02-28", "2024-12-31");
  EXPECT_EQ(range.from, "2024-02-28 00:00:00");
  EXPECT_EQ(range.to, "2025-01-01 00:00:00");
  r::Conditions where;
  range.apply(where, "r.created_at");
  EXPECT_EQ(where.sql(), "(r.created_at >= ?) AND (r.created_at <= ?)");
  EXPECT_EQ(where.params().size(), 2u);

  auto open = r::date_time_range("", "");
  EXPECT_FALSE(open.from);
  EXPECT_FALSE(open.to);
  EXPECT_THROW(r::date_time_range("2024-02-30", ""), r::BadDate);
  EXPECT_THROW(r::date_time_range("", "07/03/2024"), r::BadDate);
}

// A real day gives a timestamp range whose end, the next midnight, is excluded. Other text is
// compared as typed against DATE() of the column, and an empty end adds no condition.
TEST(DateTextRange, RealDaysAsRangesOtherTextsAsTyped) {
  r::Conditions where;
  r::DateTextRange{"2024-03-07", "2024-03-31"}.apply(where, "r.created_at");
  EXPECT_EQ(where.sql(), "(r.created_at >= ?) AND (r.created_at < ?)");
  EXPECT_EQ(std::get<std::string>(where.params()[1].storage()), "2024-04-01 00:00:00");

  r::Conditions odd;
  r::DateTextRange{"2024/03/07", ""}.apply(odd, "r.created_at");
  EXPECT_EQ(odd.sql(), "(DATE(r.created_at) >= ?)");
  EXPECT_EQ(std::get<std::string>(odd.params()[0].storage()), "2024/03/07");
}

// Today is used for both ends unless both dates are given and non-empty. Only then can a bad date
// throw.
TEST(DayRange, BothDatesOrToday) {
  const r::Day today{2026, 12, 14};
  struct Case {
    pos::http::MultiMap q;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {query({}), "2026-12-14", "2026-12-14"},
      {query({{"start_date", "2026-01-01"}}), "2026-12-14", "2026-12-14"},
      {query({{"start_date", "2026-01-01"}, {"end_date", ""}}), "2026-12-14", "2026-12-14"},
      {query({{"start_date", "2026-01-01"}, {"end_date", "2026-01-31"}}), "2026-01-01", "2026-01-31"},
  };
  for (const auto& c : cases) {
    auto range = r::day_range(c.q, today);
    EXPECT_EQ(range.first.text(), c.first);
    EXPECT_EQ(range.last.text(), c.last);
  }
  EXPECT_THROW(r::day_range(query({{"start_date", "2026-02-30"}, {"end_date", "2026-03-01"}}), today), r::BadDate);
  // A single bad date is ignored with the other one.
  EXPECT_NO_THROW(r::day_range(query({{"start_date", "nope"}}), today));
}

// Only digits with an optional plus sign, no spaces, that fit in long long are read. Zero,
// negatives, fractions, exponents and overflowing text all give page 1.
TEST(PageNumber, WholeNumbersThatFitElseOne) {
  struct Case {
    const char* text;
    long long page;
  };
  const Case cases[] = {
      {"3", 3},   {"+3", 3},     {"0", 1},    {"-2", 1},      {"2.5", 1},  {"abc", 1},   {"", 1},
      {" 3", 1},  {"3 ", 1},     {"1e3", 1},  {"99999999999999999999", 1}, {"9223372036854775807", LLONG_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(r::page_number(query({{"page", c.text}})), c.page) << c.text;
  EXPECT_EQ(r::page_number(query({})), 1);
}

// 120 rows at 50 per page make three pages, and the third starts at offset 100. exists is false
// for a page past the last one and for an empty result.
TEST(Page, HugePageNumbersAreEmptyWithoutAnOffset) {
  r::Page page{LLONG_MAX, 50, 120};
  EXPECT_EQ(page.pages(), 3);
  EXPECT_FALSE(page.exists());
  EXPECT_EQ((r::Page{3, 50, 120}.offset()), 100);
  EXPECT_TRUE((r::Page{3, 50, 120}.exists()));
  EXPECT_EQ((r::Page{1, 50, 0}.pages()), 0);
  EXPECT_FALSE((r::Page{1, 50, 0}.exists()));
}

// An empty search adds no condition, and the conditions then render as 1 = 1. Otherwise the code
// is wrapped in % on both sides, with its underscore kept as typed.
TEST(OrderCodeSearch, SubstringPatternOnlyWhenGiven) {
  r::Conditions where;
  r::apply_order_code_search(where, "r.order_code", "");
  EXPECT_TRUE(where.empty());
  EXPECT_EQ(where.sql(), "1 = 1");
  r::apply_order_code_search(where, "r.order_code", "V0_");
  EXPECT_EQ(where.sql(), "(r.order_code LIKE ?)");
  EXPECT_EQ(r::order_code_pattern("V0_"), "%V0_%");
}

// Cells are measured as the text written: 12345 is five characters, and 12.0 and 62.4 are four, so
// column 1's longest is the header "Price" at five. With SkipZeros::yes zero cells are not
// counted, so column 3, which holds only 0.0, measures 0. An untouched column such as 9 also
// measures 0.
TEST(FittedSheet, MeasuresCellsAsWritten) {
  for (auto skip : {r::SkipZeros::yes, r::SkipZeros::no}) {
    pos::xlsx::Workbook book;
    r::FittedSheet sheet(book.add_sheet("S"), skip);
    r::style_header_row(book, sheet, {"Qty", "Price", "Name"}, r::HeaderBorder::thin);
    sheet.integer(1, 0, 0);
    sheet.integer(2, 0, 12345);
    sheet.real(1, 1, 0.0);
    sheet.real(2, 1, 12.0);       // "12.0"
    sheet.real(3, 1, 62.4);       // "62.4"
    sheet.real(4, 3, 0.0);        // only a zero in this column
    sheet.text(1, 2, "شاي بالنعناع");  // 12 characters
    sheet.text(2, 2, "");
    EXPECT_EQ(sheet.longest(0), 5u);
    EXPECT_EQ(sheet.longest(1), 5u);
    EXPECT_EQ(sheet.longest(2), 12u);
    EXPECT_EQ(sheet.longest(3), skip == r::SkipZeros::yes ? 0u : 3u);  // "0.0"
    EXPECT_EQ(sheet.longest(9), 0u);
    sheet.fit_column_widths();
    EXPECT_FALSE(book.finish().empty());
  }
}

// Length counts UTF-8 characters, not bytes, so the three-letter Arabic word, stored in six bytes,
// measures 3.
TEST(TextLength, CountsCharactersNotBytes) {
  EXPECT_EQ(r::text_length("Invoice Code"), 12u);
  EXPECT_EQ(r::text_length("شاي"), 3u);
  EXPECT_EQ(r::text_length(""), 0u);
}

}  // namespace
