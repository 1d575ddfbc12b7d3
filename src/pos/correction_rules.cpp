#include "pos/correction_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "pos/stock_rule.hpp"

namespace pos {

namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// The zero of every run of ten decimal digits in Unicode (general category Nd).
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
    0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

std::optional<int> digit_value(char32_t c) {
  for (char32_t zero : kDigitZeros)
    if (c >= zero && c < zero + 10) return static_cast<int>(c - zero);
  return std::nullopt;
}

bool is_blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// UTF-8 to code points; malformed text is no number.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + extra >= text.size()) throw std::invalid_argument("new_quantity is not valid text");
    char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
    for (int k = 1; k <= extra; ++k) {
      unsigned char cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) throw std::invalid_argument("new_quantity is not valid text");
      c = (c << 6) | (cont & 0x3F);
    }
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

long long saturating(bool negative, long long magnitude_so_far, int digit, bool& saturated) {
  if (saturated) return negative ? kMin : kMax;
  if (magnitude_so_far > (kMax - digit) / 10) {
    saturated = true;
    return negative ? kMin : kMax;
  }
  return magnitude_so_far * 10 + digit;
}

long long whole_number_text(std::string_view text) {
  const std::u32string s = decode_utf8(text);
  std::size_t begin = 0, end = s.size();
  while (begin < end && is_blank(s[begin])) ++begin;
  while (end > begin && is_blank(s[end - 1])) --end;
  bool negative = false;
  if (begin < end && (s[begin] == U'+' || s[begin] == U'-')) negative = s[begin++] == U'-';
  if (begin == end) throw std::invalid_argument("new_quantity holds no whole number");

  long long magnitude = 0;
  bool saturated = false;
  bool after_digit = false;
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] == U'_') {
      // Only single underscores between two digits.
      if (!after_digit || i + 1 >= end || s[i + 1] == U'_')
        throw std::invalid_argument("new_quantity is no whole number");
      after_digit = false;
      continue;
    }
    auto d = digit_value(s[i]);
    if (!d) throw std::invalid_argument("new_quantity is no whole number");
    magnitude = saturating(negative, magnitude, *d, saturated);
    after_digit = true;
  }
  if (saturated) return negative ? kMin : kMax;
  return negative ? -magnitude : magnitude;
}

long long truncated(double v) {
  v = std::trunc(v);
  if (v >= 9.2e18) return kMax;
  if (v <= -9.2e18) return kMin;
  return static_cast<long long>(v);
}

}  // namespace

double discount_ratio(const model::Receipt& receipt) {
  return receipt.subtotal > 0 ? receipt.discount / receipt.subtotal : 0.0;
}

double line_refund_amount(const model::Receipt& receipt, double price, long long quantity) {
  const double amount = price * static_cast<double>(quantity);
  return amount - amount * discount_ratio(receipt);
}

bool is_open_line(const model::ReceiptItem& line) { return line.status != "cancelled"; }

std::string receipt_status_after_cancel(const std::vector<model::ReceiptItem>& lines, long long cancelled_id) {
  bool any_open = std::any_of(lines.begin(), lines.end(),
                              [&](const model::ReceiptItem& l) { return l.id != cancelled_id && is_open_line(l); });
  return any_open ? "partially_cancelled" : "cancelled";
}

long long read_new_quantity(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    return v > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(v);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) return truncated(value.get<double>());
  if (value.is_string()) return whole_number_text(value.get_ref<const std::string&>());
  throw std::invalid_argument("new_quantity must be a whole number, got " + std::string(value.type_name()));
}

std::optional<long long> posted_whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(kMax)) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

void put_back_stock(db::Session& s, const model::Product& product, long long units) {
  adjust_stock_by_recipe(s, product, static_cast<double>(units), false);
}

}  // namespace pos
