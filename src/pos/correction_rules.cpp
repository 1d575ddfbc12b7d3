/*
 * Refunds are worked out in whole cents: a line's amount less its share of the discount, rounded
 * half away from zero through a 128-bit product, then kept between 0 and what the receipt has
 * left. Posted quantities reach long long in two strict ways: read_new_quantity saturates values
 * out of range through whole_number_text and truncated, while posted_whole_number gives none for
 * anything that is not exactly a whole number it can hold. Stock goes back through
 * adjust_stock_by_recipe in the caller's session.
 */
#include "pos/correction_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "platform/util/number_text.hpp"
#include "pos/stock_rule.hpp"
#include "shared/request_body.hpp"

namespace pos {

namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// Adds one digit to the magnitude; once the next step would pass kMax it sets `saturated`, and
// from then on returns kMin or kMax by sign.
long long saturating(bool negative, long long magnitude_so_far, int digit, bool& saturated) {
  if (saturated) return negative ? kMin : kMax;
  // With kMax = 9223372036854775807 and magnitude 922337203685477580: digit 7 gives (kMax-7)/10 =
  // 922337203685477580, not greater, so the result is exactly kMax; digit 8 gives
  // 922337203685477579, so it saturates.
  if (magnitude_so_far > (kMax - digit) / 10) {
    saturated = true;
    return negative ? kMin : kMax;
  }
  return magnitude_so_far * 10 + digit;
}

long long whole_number_text(std::string_view text) {
  // Digits of any script and white space around, as the forms read numbers.
  const auto ascii = ascii_number_text(text);
  if (!ascii) throw BodyRefusal("new_quantity is no whole number");
  const std::string& t = *ascii;
  std::size_t begin = 0;
  const std::size_t end = t.size();
  bool negative = false;
  // At most one sign is read; a second sign fails the digit test below.
  if (begin < end && (t[begin] == '+' || t[begin] == '-')) negative = t[begin++] == '-';
  if (begin == end) throw BodyRefusal("new_quantity holds no whole number");

  long long magnitude = 0;
  bool saturated = false;
  bool after_digit = false;
  for (std::size_t i = begin; i < end; ++i) {
    // "1_000" passes; "_1", "1_", "1__0" and "+_1" are refused.
    if (t[i] == '_') {
      // Only single underscores between two digits.
      if (!after_digit || i + 1 >= end || t[i + 1] == '_') throw BodyRefusal("new_quantity is no whole number");
      after_digit = false;
      continue;
    }
    if (t[i] < '0' || t[i] > '9') throw BodyRefusal("new_quantity is no whole number");
    magnitude = saturating(negative, magnitude, t[i] - '0', saturated);
    after_digit = true;
  }
  // The loop reads to the end even after saturating, so a bad character later in the text is still
  // refused rather than saturated.
  if (saturated) return negative ? kMin : kMax;
  return negative ? -magnitude : magnitude;
}

long long truncated(double v) {
  v = std::trunc(v);
  // 9.2e18 lies just below kMax (about 9.223e18), so the cast below only ever gets a value in
  // range.
  if (v >= 9.2e18) return kMax;
  if (v <= -9.2e18) return kMin;
  return static_cast<long long>(v);
}

}  // namespace

Cents refundable_cents(const model::Receipt& receipt) {
  // Each figure is turned into cents on its own before the subtraction, so the result matches the
  // cents the receipt shows.
  const Cents left =
      to_cents(receipt.subtotal) - to_cents(receipt.discount) - to_cents(receipt.cancelled_amount.value_or(0));
  return std::max<Cents>(left, 0);
}

Cents line_refund_cents(const model::Receipt& receipt, double price, long long quantity) {
  const Cents amount = line_cents(price, quantity);
  const Cents subtotal = to_cents(receipt.subtotal);
  // For example, amount 1000, discount 500 and subtotal 4000 cents give a share of 1000 x 500 /
  // 4000 = 125, so the refund is 875; the __int128 product cannot overflow.
  const Cents share =
      subtotal > 0 ? divide_half_away(static_cast<__int128>(amount) * to_cents(receipt.discount), subtotal) : 0;
  return std::clamp<Cents>(amount - share, 0, refundable_cents(receipt));
}

double cancelled_amount_after(const model::Receipt& receipt, Cents refund) {
  // The sum is taken in cents and converted once, so repeated refunds add no floating-point drift.
  return from_cents(to_cents(receipt.cancelled_amount.value_or(0)) + refund);
}

bool is_open_line(const model::ReceiptItem& line) { return line.status != "cancelled"; }

std::string receipt_status_after_cancel(const std::vector<model::ReceiptItem>& lines, long long cancelled_id) {
  // Skipping `cancelled_id` gives the status as if that line were already cancelled, whatever
  // status the list still holds for it.
  bool any_open = std::any_of(lines.begin(), lines.end(),
                              [&](const model::ReceiptItem& l) { return l.id != cancelled_id && is_open_line(l); });
  return any_open ? "partially_cancelled" : "cancelled";
}

long long read_new_quantity(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto v = value.get<unsigned long long>();
    // Unsigned values above kMax saturate to kMax, as in the text path.
    return v > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(v);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) return truncated(value.get<double>());
  if (value.is_string()) return whole_number_text(value.get_ref<const std::string&>());
  throw BodyRefusal("new_quantity must be a whole number, got " + std::string(value.type_name()));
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
    // Only a finite, integral float below 9.2e18 in magnitude is taken; 2.5 gives none.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Plain ASCII digits only, at most 18 of them, so stoll cannot overflow; a sign, blanks or an
    // empty text give none, while "007" gives 7.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

void put_back_stock(db::Session& s, const model::Product& product, long long units) {
  adjust_stock_by_recipe(s, product, static_cast<double>(units), false);
}

}  // namespace pos
