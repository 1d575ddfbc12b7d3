#pragma once
// Reading the values of a purchase request body. Every number that moves
// stock or money must be finite and fit its column; anything else is refused
// with std::invalid_argument naming the key, before a row is written.
#include <optional>
#include <string>
#include <string_view>

#include "platform/util/json.hpp"

namespace pos::purchasing {

// The member `key` of an object; throws naming the key when it is absent.
const Json& required_member(const Json& object, std::string_view key);

// A JSON number, or a text that holds a decimal number ("2.5").
double number_or_numeric_text(const Json& value, std::string_view key);
// A JSON number only: text, booleans and null are refused.
double json_number(const Json& value, std::string_view key);
// A whole number that fits an INT id column (a number, or a numeric text).
long long row_id(const Json& value, std::string_view key);
// A text, or a number written as its usual decimal text.
std::string text_value(const Json& value, std::string_view key);

// The year, month and day of "YYYY-MM-DD"; nullopt when the text is no such
// date (2024-02-30 included).
struct CalendarDay {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};
std::optional<CalendarDay> parse_calendar_day(std::string_view text);
// "YYYY-MM-DD 00:00:00" of the day, or of the day `days_later` after it.
std::string midnight_text(const CalendarDay& day, int days_later = 0);

}  // namespace pos::purchasing
