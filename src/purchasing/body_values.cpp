#include "purchasing/body_values.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/util/number_text.hpp"

namespace pos::purchasing {

namespace {

std::invalid_argument bad(std::string_view key, const char* what) {
  return std::invalid_argument(std::string(key) + " " + what);
}

double finite(double v, std::string_view key) {
  if (!std::isfinite(v)) throw bad(key, "must be a finite number");
  return v;
}

}  // namespace

const Json& required_member(const Json& object, std::string_view key) {
  if (!object.is_object()) throw std::invalid_argument("expected an object holding " + std::string(key));
  auto it = object.find(std::string(key));
  if (it == object.end()) throw std::invalid_argument("missing key: " + std::string(key));
  return *it;
}

double json_number(const Json& value, std::string_view key) {
  if (!value.is_number()) throw bad(key, "must be a number");
  return finite(value.get<double>(), key);
}

double number_or_numeric_text(const Json& value, std::string_view key) {
  if (value.is_number()) return json_number(value, key);
  if (value.is_string()) {
    DecimalReading r = read_decimal(value.get_ref<const std::string&>());
    if (r.value) return finite(*r.value, key);
    if (r.out_of_range) throw bad(key, "is out of range");
  }
  throw bad(key, "must be a number");
}

long long row_id(const Json& value, std::string_view key) {
  double v = number_or_numeric_text(value, key);
  if (std::floor(v) != v) throw bad(key, "must be a whole number");
  if (v < INT_MIN || v > INT_MAX) throw bad(key, "is out of range");
  return static_cast<long long>(v);
}

std::string text_value(const Json& value, std::string_view key) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  throw bad(key, "must be a text");
}

std::optional<CalendarDay> parse_calendar_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  CalendarDay d{num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2))};
  using namespace std::chrono;
  if (!year_month_day{year{d.year}, month{d.month}, day{d.day}}.ok() || d.year < 1) return std::nullopt;
  return d;
}

std::string midnight_text(const CalendarDay& d, int days_later) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{year_month_day{year{d.year}, month{d.month}, day{d.day}}} + days{days_later}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u 00:00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace pos::purchasing
