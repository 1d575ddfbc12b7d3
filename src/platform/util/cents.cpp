#include "platform/util/cents.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace pos {

namespace {

constexpr int kGuardDigits = 6;

// printf's fixed form: the exact binary value rounded at `decimals` places.
std::string fixed_text(double x, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// The digits of a fixed text from `from` on, its point dropped, as one
// integer; false when it does not fit.
bool digits_value(const std::string& text, std::size_t from, __int128& out) {
  __int128 v = 0;
  const __int128 limit = static_cast<__int128>(std::numeric_limits<long long>::max()) * 1000000;
  for (std::size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') continue;
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > limit) return false;
  }
  out = v;
  return true;
}

std::string trimmed(std::string text, std::size_t keep_decimals) {
  auto point = text.find('.');
  if (point == std::string::npos) return text;
  std::size_t last = text.find_last_not_of('0');
  std::size_t min_end = point + keep_decimals;  // last index that must stay
  if (last < min_end) last = min_end;
  text.resize(last + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

long long divide_half_away(__int128 numerator, __int128 denominator) {
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  const bool negative = numerator < 0;
  __int128 n = negative ? -numerator : numerator;
  // (2n + d) / 2d: a tie goes up in magnitude.
  const __int128 q = (2 * n + denominator) / (2 * denominator);
  return static_cast<long long>(negative ? -q : q);
}

long long scaled_half_away(double x, int digits) {
  if (!std::isfinite(x)) return 0;
  const std::string text = fixed_text(x, digits + kGuardDigits);
  const bool negative = text[0] == '-';
  __int128 units = 0;  // x * 10^(digits + 6)
  if (!digits_value(text, negative ? 1 : 0, units)) {
    const double scaled = std::round(x * std::pow(10.0, digits));
    if (scaled >= 9.2e18) return std::numeric_limits<long long>::max();
    if (scaled <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(scaled);
  }
  return divide_half_away(negative ? -units : units, 1000000);
}

Cents line_cents(double price, long long quantity) {
  return divide_half_away(static_cast<__int128>(price_units(price)) * quantity, 100);
}

Cents amount_cents(double price, double quantity) {
  return divide_half_away(static_cast<__int128>(price_units(price)) * scaled_half_away(quantity, 3), 100000);
}

Cents percent_of(Cents amount, double percent) {
  // Percent in millionths of a percent: amount * p / (100 * 10^6).
  return divide_half_away(static_cast<__int128>(amount) * scaled_half_away(percent, 6), 100000000);
}

std::string unit_price_text(double price) {
  return trimmed(fixed_text(static_cast<double>(price_units(price)) / 10000, 4), 2);
}

std::string decimals_text(double x, int digits) {
  char buf[400];
  // Beyond what `digits` decimals of a long long hold: whole units.
  if (std::isfinite(x) && std::fabs(x) >= std::pow(10.0, 18 - digits)) {
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
  }
  const long long units = scaled_half_away(x, digits);
  const unsigned long long magnitude =
      units < 0 ? 0ULL - static_cast<unsigned long long>(units) : static_cast<unsigned long long>(units);
  unsigned long long scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::snprintf(buf, sizeof buf, "%s%llu.%0*llu", units < 0 ? "-" : "", magnitude / scale, digits, magnitude % scale);
  return trimmed(buf, 0);
}

std::string quantity_text(double quantity) { return decimals_text(quantity, 3); }

}  // namespace pos
