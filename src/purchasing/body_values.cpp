/*
 * Reads the values of a purchase body. Each failure is thrown as a BodyRefusal whose text starts
 * with the key. Both number readers pass through finite(), so NaN and infinities are refused
 * whether they came as numbers or as texts.
 */
#include "purchasing/body_values.hpp"

#include <climits>
#include <cmath>

#include "platform/util/number_text.hpp"

namespace pos::purchasing {

namespace {

BodyRefusal bad(std::string_view key, const char* what) { return BodyRefusal(std::string(key) + " " + what); }

double finite(double v, std::string_view key) {
  if (!std::isfinite(v)) throw bad(key, "must be a finite number");
  return v;
}

}  // namespace

double json_number(const Json& value, std::string_view key) {
  if (!value.is_number()) throw bad(key, "must be a number");
  return finite(value.get<double>(), key);
}

double number_or_numeric_text(const Json& value, std::string_view key) {
  if (value.is_number()) return json_number(value, key);
  if (value.is_string()) {
    DecimalReading r = read_decimal(value.get_ref<const std::string&>());
    // A text that is neither a decimal nor out of range falls through to "must be a number".
    if (r.value) return finite(*r.value, key);
    if (r.out_of_range) throw bad(key, "is out of range");
  }
  throw bad(key, "must be a number");
}

double bounded(double v, Figure kind, std::string_view key) {
  if (!within_bounds(v, kind)) throw bad(key, "is out of range");
  return v;
}

long long row_id(const Json& value, std::string_view key) {
  double v = number_or_numeric_text(value, key);
  // The whole-number check comes first: "3.0" gives 3, while 2.5 is refused before the range
  // check.
  if (std::floor(v) != v) throw bad(key, "must be a whole number");
  if (v < INT_MIN || v > INT_MAX) throw bad(key, "is out of range");
  return static_cast<long long>(v);
}

std::string text_value(const Json& value, std::string_view key) {
  if (value.is_string()) return value.get<std::string>();
  // A number is written as its JSON text, so 1001 becomes "1001".
  if (value.is_number()) return value.dump();
  throw bad(key, "must be a text");
}

}  // namespace pos::purchasing
