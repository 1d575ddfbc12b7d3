/*
 * Works out an invoice's subtotal, tax and total in cents, converting each to money only at the
 * end.
 */
#include "purchasing/totals.hpp"

#include "purchasing/page_values.hpp"

namespace pos::purchasing {

InvoiceAmounts invoice_amounts(Cents subtotal, Cents discount, bool taxed) {
  const Cents tax = taxed ? percent_of(subtotal, kPurchaseTaxPercent) : 0;
  InvoiceAmounts a;
  a.subtotal = from_cents(subtotal);
  a.tax = from_cents(tax);
  // Example: a subtotal of 10000 cents, a discount of 500 and tax on gives 1400 tax and a total of
  // 10900.
  a.total = from_cents(subtotal - discount + tax);
  return a;
}

InvoiceAmounts amounts_after_edit(const std::vector<model::PurchaseItem>& remaining) {
  // With no line left, the invoice is marked cancelled and every amount is zero.
  if (remaining.empty()) return {"cancelled", 0, 0, 0};
  InvoiceAmounts a = invoice_amounts(lines_subtotal(remaining), 0, true);
  a.status = "partially_modified";
  return a;
}

}  // namespace pos::purchasing
