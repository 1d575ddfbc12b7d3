#pragma once
// Turning a cart into a receipt: the totals, the discount as stored, and the
// receipt's order code.
#include <string>
#include <vector>

#include "core/model/sales.hpp"
#include "platform/util/cents.hpp"
#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

namespace pos {

// The tax of the point of sale; not a setting.
inline constexpr double kTaxRate = 0.14;
inline constexpr double kTaxPercent = 14;

struct TotalsLine {
  double price = 0;  // unit price
  long long quantity = 0;
  bool has_tax = false;
};

// Whole cents. Each line is its price times its quantity in cents; the
// discount is the percentage of the subtotal and the tax 14 % of the taxed
// lines before the discount, each rounded half away from zero once; the total
// is exactly subtotal - discount + tax.
struct ReceiptTotals {
  Cents subtotal = 0;
  Cents discount = 0;
  Cents tax = 0;
  Cents total = 0;
};

// A percentage that is not above 0 (NaN included) gives no discount.
ReceiptTotals compute_receipt_totals(const std::vector<TotalsLine>& lines, double discount_percent);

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
