/*
 * Builds SQL conditions for the report filters. Conditions collects parenthesised terms joined by
 * AND, with their bound values in the same order, and each range type appends its terms through
 * apply. Dates are parsed strictly into Day, whose midnight text serves as the bound; end bounds
 * use the following day's midnight. page_number reads the page query value.
 */
#include "shared/filters.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace pos {

namespace {

std::chrono::year_month_day ymd(const Day& d) {
  return std::chrono::year{d.year} / std::chrono::month{d.month} / std::chrono::day{d.day};
}

// Up to `max` ASCII digits starting at `pos`; at least `min`.
std::optional<unsigned> digits(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max) {
  std::size_t start = pos;
  unsigned value = 0;
  // Stops after `max` digits, so a year written "20245" reads 2024 and then fails the dash test.
  while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9')
    value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
  if (pos - start < min) return std::nullopt;
  return value;
}

}  // namespace

void Conditions::add(std::string term, db::Params values) {
  if (!terms_.empty()) terms_ += " AND ";
  // The parentheses keep a caller's term containing OR from binding with its AND neighbours.
  terms_ += "(" + term + ")";
  // Values are appended in term order, matching the order of the '?' marks in the joined SQL.
  for (auto& v : values) params_.push_back(std::move(v));
}

std::string Conditions::sql() const { return terms_.empty() ? "1 = 1" : terms_; }

std::string Day::text() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, month, day);
  return buf;
}

std::string Day::midnight() const { return text() + " 00:00:00"; }

Day Day::next() const {
  // Goes through sys_days so month and year roll over: 2024-02-29 gives 2024-03-01, 2024-12-31
  // gives 2025-01-01.
  std::chrono::year_month_day n{std::chrono::sys_days{ymd(*this)} + std::chrono::days{1}};
  return {static_cast<int>(n.year()), static_cast<unsigned>(n.month()), static_cast<unsigned>(n.day())};
}

std::optional<Day> parse_day(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4, 4);
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto month = digits(text, pos, 1, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto day = digits(text, pos, 1, 2);
  // All of the text must be used, so "2024-03-07x" is refused.
  if (!day || pos != text.size()) return std::nullopt;
  Day d{static_cast<int>(*year), *month, *day};
  // ok() refuses days that do not exist, such as 2023-02-29 or month 13.
  if (!ymd(d).ok()) return std::nullopt;
  return d;
}

Day local_day() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

BadDate::BadDate(std::string_view text)
    : std::invalid_argument("not a date written YYYY-MM-DD: '" + std::string(text) + "'") {}

static Day required_day(std::string_view text) {
  auto d = parse_day(text);
  if (!d) throw BadDate(text);
  return *d;
}

void DateTimeRange::apply(Conditions& where, std::string_view column) const {
  // The end bound includes the next midnight: an end of 2024-03-07 gives <= "2024-03-08 00:00:00".
  if (from) where.add(std::string(column) + " >= ?", {*from});
  if (to) where.add(std::string(column) + " <= ?", {*to});
}

DateTimeRange date_time_range(std::string_view start_date, std::string_view end_date) {
  DateTimeRange range;
  // The start is read first, so a bad start throws before the end is looked at.
  if (!start_date.empty()) range.from = required_day(start_date).midnight();
  if (!end_date.empty()) range.to = required_day(end_date).next().midnight();
  return range;
}

DateTimeRange date_time_range(const http::MultiMap& query) {
  return date_time_range(query.get_or("start_date"), query.get_or("end_date"));
}

void DateTextRange::apply(Conditions& where, std::string_view column) const {
  // A real day selects the same rows as a date-time range, which the column's
  // index serves; any other text goes to the database's date comparison as typed.
  const std::string col(column);
  // "2024-3-7" parses and becomes >= "2024-03-07 00:00:00"; a text that does not parse goes to the
  // DATE() comparison unchanged.
  if (auto day = parse_day(start))
    where.add(col + " >= ?", {day->midnight()});
  else if (!start.empty())
    where.add("DATE(" + col + ") >= ?", {start});
  // Unlike DateTimeRange, the end here excludes the next midnight.
  if (auto day = parse_day(end))
    where.add(col + " < ?", {day->next().midnight()});
  else if (!end.empty())
    where.add("DATE(" + col + ") <= ?", {end});
}

DateTextRange date_text_range(const http::MultiMap& query) {
  return {query.get_or("start_date"), query.get_or("end_date")};
}

void DayRange::apply(Conditions& where, std::string_view column) const {
  // A half-open span of date-times covers the same calendar days and lets the
  // database use the column's index.
  where.add(std::string(column) + " >= ? AND " + std::string(column) + " < ?", {first.midnight(), last.next().midnight()});
}

bool has_both_dates(const http::MultiMap& query) {
  return !query.get_or("start_date").empty() && !query.get_or("end_date").empty();
}

bool has_any_date(const http::MultiMap& query) {
  return !query.get_or("start_date").empty() || !query.get_or("end_date").empty();
}

DayRange day_range(const http::MultiMap& query, const Day& today) {
  // With either date missing both become today, and the dates are not parsed at all.
  if (!has_both_dates(query)) return {today, today, false};
  Day first = required_day(query.get_or("start_date"));
  Day last = required_day(query.get_or("end_date"));
  return {first, last, true};
}

std::string order_code_pattern(std::string_view text) { return "%" + std::string(text) + "%"; }

void apply_order_code_search(Conditions& where, std::string_view column, std::string_view text) {
  // The text is not escaped, so its "%" and "_" act as wildcards.
  if (!text.empty()) where.add(std::string(column) + " LIKE ?", {order_code_pattern(text)});
}

long long page_number(const http::MultiMap& query) {
  std::string text = query.get_or("page");
  std::string_view digits_text = text;
  // One leading "+" is removed before from_chars; "-3" reads but is below 1 and gives 1, and an
  // overflowing number gives 1 through the error code.
  if (!digits_text.empty() && digits_text.front() == '+') digits_text.remove_prefix(1);
  long long value = 0;
  const char* end = digits_text.data() + digits_text.size();
  auto [ptr, ec] = std::from_chars(digits_text.data(), end, value);
  if (digits_text.empty() || ec != std::errc() || ptr != end || value < 1) return 1;
  return value;
}

}  // namespace pos
