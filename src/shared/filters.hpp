#pragma once
// The query filters the reports and exports share: date ranges in their three
// forms, the order-code search and the page number. Each filter adds its SQL
// terms, with bound values, to a Conditions list that the caller splices after
// WHERE (or ON); outside text never becomes SQL.
//
//   Conditions where;
//   date_time_range(req.query).apply(where, "r.created_at");
//   apply_order_code_search(where, "r.order_code", req.query.get_or("order_code"));
//   s.query("SELECT ... FROM receipt r WHERE " + where.sql(), where.params());
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/db.hpp"
#include "platform/http/http.hpp"

namespace pos {

// Terms joined with AND; with no term, a condition that always holds.
class Conditions {
 public:
  // `term` is SQL written by the caller with one '?' per value.
  void add(std::string term, db::Params values = {});
  std::string sql() const;
  const db::Params& params() const { return params_; }
  bool empty() const { return terms_.empty(); }

 private:
  std::string terms_;
  db::Params params_;
};

// A calendar day.
struct Day {
  int year = 0;
  unsigned month = 0;  // 1..12
  unsigned day = 0;    // 1..31

  std::string text() const;      // "2024-03-07"
  std::string midnight() const;  // "2024-03-07 00:00:00"
  Day next() const;
  bool operator==(const Day&) const = default;
};

// A date written "%Y-%m-%d" (four-digit year; month and day of one or two
// digits) that names a real day; nothing else.
std::optional<Day> parse_day(std::string_view text);
// The server's local calendar day.
Day local_day();

// Thrown for a date filter value that does not read as a date.
class BadDate : public std::invalid_argument {
 public:
  explicit BadDate(std::string_view text);
};

// The date-time form: a non-empty start keeps the rows at or after its
// midnight; a non-empty end keeps the rows at or before midnight of the day
// after it, that instant included. Throws BadDate (start read first).
struct DateTimeRange {
  std::optional<std::string> from;  // "YYYY-MM-DD 00:00:00"
  std::optional<std::string> to;    // inclusive
  void apply(Conditions& where, std::string_view column) const;
};
DateTimeRange date_time_range(std::string_view start_date, std::string_view end_date);
DateTimeRange date_time_range(const http::MultiMap& query);

// The date-text form: the texts go to the database unparsed and are compared
// with the calendar date of the column; an empty text sets no bound.
struct DateTextRange {
  std::string start;
  std::string end;
  void apply(Conditions& where, std::string_view column) const;
};
DateTextRange date_text_range(const http::MultiMap& query);

// The between form: both dates given, or today for both; the calendar days
// from `first` to `last`, both included. Throws BadDate when both are given
// and one does not read as a date.
struct DayRange {
  Day first;
  Day last;
  bool from_query = false;  // both dates came from the query
  void apply(Conditions& where, std::string_view column) const;
};
DayRange day_range(const http::MultiMap& query, const Day& today);
// Both dates present and non-empty.
bool has_both_dates(const http::MultiMap& query);
// Any of the two dates present and non-empty.
bool has_any_date(const http::MultiMap& query);

// "%" + text + "%": a substring match in which "%" and "_" still act as wildcards.
std::string order_code_pattern(std::string_view text);
// Adds `column LIKE pattern` when `text` is not empty.
void apply_order_code_search(Conditions& where, std::string_view column, std::string_view text);

// The `page` query value: a whole number in plain digits (with an optional
// sign) that fits a long long; anything else, and a page below 1, gives 1.
long long page_number(const http::MultiMap& query);

// One page of a listing whose size is known. The offset is only computed for a
// page that exists, so a huge page number never reaches the database.
struct Page {
  long long number = 1;  // as requested, at least 1
  long long per_page = 1;
  long long total = 0;   // matching rows
  long long pages() const { return total == 0 ? 0 : (total + per_page - 1) / per_page; }
  bool exists() const { return number <= pages(); }
  long long offset() const { return (number - 1) * per_page; }  // only when exists()
  bool has_prev() const { return number > 1; }
  bool has_next() const { return number < pages(); }
};

}  // namespace pos
