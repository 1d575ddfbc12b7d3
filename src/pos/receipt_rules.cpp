/*
 * Computes a receipt's whole-cent totals from its cart lines, formats and assigns order codes from
 * the receipt counter, and reads a discount percentage out of a JSON value. The totals sum each
 * line's cents, then take the discount from the subtotal and the tax from the taxed part alone.
 * Order codes are peeked for display or taken for insertion, and a duplicate-key failure on insert
 * is retried with a fresh number. A discount given as text goes through a local decimal parser
 * that accepts single underscores between digits.
 */
#include "pos/receipt_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace pos {

namespace {

// The most counter numbers one insert uses up before a duplicate key is rethrown.
constexpr int kCodeAttempts = 5;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; advances `i` past them.
bool digit_part(const std::string& s, std::size_t& i) {
  // Fails without moving `i` unless a digit starts here; an underscore counts only when a digit
  // follows it, so "1__2" stops at the first underscore and "12_" leaves it unread.
  if (i >= s.size() || !is_digit(s[i])) return false;
  ++i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

// Only `a` is lowered, so `b` must be written in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

std::optional<double> parse_decimal_text(const std::string& raw) {
  const char* space = " \t\n\r\f\v";
  auto first = raw.find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  // Trims both ends; an empty or all-blank text is no number, and `s` is never empty past this
  // point.
  std::string s = raw.substr(first, raw.find_last_not_of(space) - first + 1);

  std::size_t i = 0;
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    i = 1;
  }
  std::string_view word = std::string_view(s).substr(i);
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) return sign * HUGE_VAL;
  // The sign read above is ignored for NaN.
  if (equals_ignoring_case(word, "nan")) return std::nan("");

  bool digits = digit_part(s, i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    // At least one side of the point needs digits: ".5" and "5." parse, "." does not.
    digits = digit_part(s, i) || digits;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent marker must be followed by digits, so "1e" and "1e+" are rejected.
    if (!digit_part(s, i)) return std::nullopt;
  }
  // Any leftover character, such as an inner space, rejects the whole text.
  if (i != s.size()) return std::nullopt;

  // Underscores are dropped so strtod reads "1_000.5" as 1000.5.
  std::string plain;
  for (char c : s)
    if (c != '_') plain += c;
  return std::strtod(plain.c_str(), nullptr);
}

}  // namespace

ReceiptTotals compute_receipt_totals(const std::vector<TotalsLine>& lines, double discount_percent) {
  ReceiptTotals out;
  Cents taxed = 0;
  for (const auto& line : lines) {
    const Cents amount = line_cents(line.price, line.quantity);
    out.subtotal += amount;
    if (line.has_tax) taxed += amount;
  }
  // Zero, negative and NaN percentages all fail `> 0`, leaving the discount at 0.
  out.discount = discount_percent > 0 ? percent_of(out.subtotal, discount_percent) : 0;
  // Tax is taken on the taxed lines before the discount, so a discount does not lower it.
  out.tax = percent_of(taxed, kTaxPercent);
  out.total = out.subtotal - out.discount + out.tax;
  return out;
}

std::string order_code_for(long long sequence) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "ZV%06lld", sequence);
  return buf;
}

std::string next_order_code(db::Session& s) { return order_code_for(model::peek_receipt_number(s)); }

long long insert_numbered_receipt(db::Session& s, model::NewReceipt& receipt) {
  for (int attempt = 1;; ++attempt) {
    // Each attempt takes a new number from the counter, so a retried insert never reuses a code.
    receipt.order_code = order_code_for(model::take_receipt_number(s));
    try {
      return model::insert_receipt(s, receipt);
    } catch (const db::Error& e) {
      // A failed insert undoes only itself; the counter keeps the number passed over.
      if (!e.duplicate_key() || attempt == kCodeAttempts) throw;
    }
  }
}

double discount_percent_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::boolean:
      // true counts as 1 percent, false as 0.
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (auto d = parse_decimal_text(text)) return *d;
      throw std::invalid_argument("discount_percent is not a number: " + value.dump());
    }
    default:
      throw std::invalid_argument("discount_percent must be a number or a number in text, not " +
                                  std::string(value.type_name()));
  }
}

}  // namespace pos
