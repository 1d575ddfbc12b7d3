// Value and Row conversions, number text and the clock texts of the model.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "platform/db/db.hpp"

namespace pos::db {

namespace {

// Strips characters that isspace accepts from both ends: "  12\n" becomes "12".
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

double parse_double(std::string_view text) {
  text = trim(text);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole trimmed text must be one number: "1.5x" and "" both throw, and from_chars also turns
  // down a leading '+', so "+3" throws too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw std::invalid_argument("database value is not a number");
  return d;
}

long long double_to_int(double d) {
  // The bound is 2^63: anything from 2^63 upward throws, while -2^63 itself still converts.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
    throw std::invalid_argument("database value does not fit an integer");
  // Truncates, so 12.9 gives 12 and -2.7 gives -2.
  return static_cast<long long>(d);  // toward zero
}

}  // namespace

long long Value::as_int() const {
  return std::visit(
      [](const auto& v) -> long long {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          // NULL reads as 0, the same as a stored zero.
          return 0;
        } else if constexpr (std::is_same_v<T, long long>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          return double_to_int(v);
        } else {
          // Text is read as an exact integer first, so long digit strings keep every digit; only
          // text such as "12.5" or "1e3" goes through a double and is truncated.
          std::string_view text = trim(v);
          long long i = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
          if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return i;
          return double_to_int(parse_double(text));
        }
      },
      v_);
}

double Value::as_double() const {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return 0.0;
        } else if constexpr (std::is_same_v<T, long long>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return v;
        } else {
          // Text that is not a number throws std::invalid_argument rather than returning 0.
          return parse_double(v);
        }
      },
      v_);
}

std::string Value::as_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          // NULL reads as an empty string, the same as stored empty text.
          return {};
        } else if constexpr (std::is_same_v<T, long long>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return float_text(v);
        } else {
          return v;
        }
      },
      v_);
}

// A linear search by name: with two columns of the same name the first wins, and a name beyond the
// stored values makes `at` throw std::out_of_range.
const Value& Row::operator[](std::string_view column) const {
  const auto& names = *columns_;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == column) return values_.at(i);
  throw std::out_of_range("no column named " + std::string(column) + " in the row");
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, written positionally while the decimal point
  // sits within 16 digits of them, else with an exponent.
  char buf[64];
  // Scientific form gives one leading digit and an exponent, e.g. 1234.5 as "1.2345e+03": digits
  // "12345", point 4, written "1234.5".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int point = exponent + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  // 100 ("1e+02", point 3) pads to "100.0"; 0.001 (point -2) gives "0.001"; 1e-5 (point -4) and
  // 1e16 (point 17) fall outside and take the exponent form.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp[16];
    // The exponent has a sign and at least two digits: "1e-05", "1.5e+300".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
  return out;
}

namespace {

// Formats the current second in UTC or in the process's local time zone; if the text would not fit
// the 256-byte buffer, strftime returns 0 and the result is empty.
std::string format_time(const char* fmt, bool utc) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (utc)
    gmtime_r(&now, &tm);
  else
    localtime_r(&now, &tm);
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

// The same "YYYY-MM-DD HH:MM:SS" shape in which date-time columns are read back as text.
std::string utc_now() { return format_time("%Y-%m-%d %H:%M:%S", true); }
std::string local_now() { return format_time("%Y-%m-%d %H:%M:%S", false); }
std::string format_local(const char* fmt) { return format_time(fmt, false); }
std::string format_utc(const char* fmt) { return format_time(fmt, true); }

}  // namespace pos::db
