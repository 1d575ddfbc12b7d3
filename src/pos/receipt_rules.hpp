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
// The code of the next receipt: the count of all receipts plus one.
std::string next_order_code(db::Session& s);

// Numbers and inserts receipts. While it lives it holds the database-wide
// numbering lock, so concurrent sales never derive the same code; destroy it
// only after the transaction has been committed or rolled back.
class ReceiptNumbering {
 public:
  explicit ReceiptNumbering(db::Session& s);
  ~ReceiptNumbering();
  ReceiptNumbering(const ReceiptNumbering&) = delete;
  ReceiptNumbering& operator=(const ReceiptNumbering&) = delete;

  // Sets `receipt.order_code` to the next code and inserts the receipt; a code
  // found taken is retried with the next number a few times. Returns the id.
  long long insert(model::NewReceipt& receipt);

 private:
  db::Session& s_;
};

// A discount percentage as a JSON body may carry it: a number as is, true 1,
// false 0, or a decimal text ("15", " 1_000.5 ", "inf", "nan"). Anything else
// throws std::invalid_argument with the reason.
double discount_percent_value(const Json& value);

}  // namespace pos
