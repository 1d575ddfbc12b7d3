/*
 * Parses loosely written numbers and maps JSON values to database values for the settings routes.
 * Both number readers first pass the text through ascii_number_text, then use
 * digits_without_underscores so that separators are accepted only between digits.
 * read_whole_number checks the 64-bit bounds itself, while read_decimal_number leaves the
 * conversion to read_decimal. json_text_value builds on json_scalar_value, adding the null refusal
 * and the column text check.
 */
#include "settings/input.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/util/number_text.hpp"

namespace pos::settings {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; the underscores removed.
std::optional<std::string> digits_without_underscores(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // An underscore must sit between two digits. Examples: 1_000 becomes 1000, while _1, 1_,
      // 1__2 and a_1 are refused.
      if (i == 0 || i + 1 == s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<long long> read_whole_number(std::string_view text, bool allow_minus) {
  auto ascii = ascii_number_text(text);
  if (!ascii || ascii->empty()) return std::nullopt;
  std::string_view s = *ascii;
  bool negative = false;
  // A plus sign is always taken. A minus that is not allowed stays in the text and then fails the
  // digit check.
  if (s.front() == '+' || (allow_minus && s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto digits = digits_without_underscores(s);
  // A lone sign leaves no digits and is refused.
  if (!digits || digits->empty()) return std::nullopt;
  for (char c : *digits)
    if (!is_digit(c)) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), magnitude);
  // from_chars fails beyond 18446744073709551615, which becomes nullopt here.
  if (ec != std::errc() || ptr != digits->data() + digits->size()) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // A negative value may reach one past the maximum. Example: -9223372036854775808 is accepted,
  // but +9223372036854775808 is not.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The minimum is returned directly, because negating kMax+1 as a long long would overflow.
  if (negative) return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

std::optional<double> read_decimal_number(std::string_view text) {
  auto ascii = ascii_number_text(text);
  if (!ascii || ascii->empty()) return std::nullopt;
  std::string_view s = *ascii;
  bool negative = s.front() == '-';
  // The sign is stripped only for the word comparison; the numeric path below still sees it.
  std::string_view unsigned_part = (s.front() == '+' || s.front() == '-') ? s.substr(1) : s;
  std::string word = lower(unsigned_part);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // A signed nan, such as -nan, reads as the same quiet NaN.
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Underscores are checked on the signed text, so +1_0 passes. An underscore beside a point or an
  // exponent, as in 1_.5, is refused.
  auto cleaned = digits_without_underscores(s);
  if (!cleaned) return std::nullopt;
  auto reading = read_decimal(*cleaned);
  // An out-of-range reading becomes infinity with the text's sign.
  if (reading.out_of_range)
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return reading.value;
}

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

db::Value json_scalar_value(const Json& v, std::string_view what) {
  switch (v.type()) {
    case Json::value_t::null: return db::Null{};
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>();
    // Unsigned JSON integers are stored as double rather than as an integer.
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<unsigned long long>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return v.get<std::string>();
    // Arrays, objects and any other kind throw, with the caller's label in the message.
    default: throw std::invalid_argument(std::string(what) + " must be a text");
  }
}

db::Value json_text_value(const Json& value, const TextField& field) {
  if (value.is_null()) throw FieldRefusal(std::string(field.label) + " must not be null");
  db::Value v = json_scalar_value(value, field.label);
  // Only strings get the column check; numbers and booleans pass through as their own types.
  if (value.is_string()) check_text(value.get_ref<const std::string&>(), field);
  return v;
}

}  // namespace pos::settings
