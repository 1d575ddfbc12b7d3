#include "purchasing/totals.hpp"

#include "purchasing/page_values.hpp"

namespace pos::purchasing {

InvoiceAmounts amounts_after_edit(const std::vector<model::PurchaseItem>& remaining) {
  if (remaining.empty()) return {"cancelled", 0, 0, 0};
  InvoiceAmounts a;
  a.status = "partially_modified";
  const Cents subtotal = lines_subtotal(remaining);
  const Cents tax = percent_of(subtotal, kPurchaseTaxPercent);
  a.subtotal = from_cents(subtotal);
  a.tax = from_cents(tax);
  a.total = from_cents(subtotal + tax);
  return a;
}

}  // namespace pos::purchasing
