#pragma once
// Turning a cart into a receipt: the totals, the discount as stored, and the
// receipt's order code.
#include <string>
#include <vector>

#include "core/model/sales.hpp"
#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

namespace pos {

// The tax of the point of sale; not a setting.
inline constexpr double kTaxRate = 0.14;

struct TotalsLine {
  double price = 0;  // unit price
  long long quantity = 0;
  bool has_tax = false;
};

struct ReceiptTotals {
  double subtotal = 0;
  double discount_value = 0;  // money, unrounded
  double tax_amount = 0;      // on the undiscounted taxed lines
  double total = 0;           // subtotal - discount_value + tax_amount
};

// Sums are compensated, so ten lines of 0.10 make exactly 1.0. A percentage
// that is not above 0 (NaN included) gives no discount; nothing is rounded.
ReceiptTotals compute_receipt_totals(const std::vector<TotalsLine>& lines, double discount_percent);

// Two decimals, judged by the exact binary value, an exact tie going to the
// even hundredth: 2.6750000000000003 -> 2.68, 2.675 -> 2.67.
double round_money(double amount);

// "ZV" and the sequence number with at least six digits: 42 -> "ZV000042".
std::string order_code_for(long long sequence);
// The code the next receipt would get, from the receipt counter; reserves nothing.
std::string next_order_code(db::Session& s);

// Gives `receipt` the next code from the receipt counter and inserts it;
// returns its id. Call it late in the sale's transaction: the counter row stays
// locked until the commit or roll-back. A code that a receipt written some
// other way already holds is passed over.
long long insert_numbered_receipt(db::Session& s, model::NewReceipt& receipt);

// A discount percentage as a JSON body may carry it: a number as is, true 1,
// false 0, or a decimal text ("15", " 1_000.5 ", "inf", "nan"). Anything else
// throws std::invalid_argument with the reason.
double discount_percent_value(const Json& value);

}  // namespace pos
