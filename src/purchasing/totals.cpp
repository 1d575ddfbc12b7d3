#include "purchasing/totals.hpp"

#include "purchasing/page_values.hpp"

namespace pos::purchasing {

InvoiceAmounts amounts_after_edit(const std::vector<model::PurchaseItem>& remaining) {
  if (remaining.empty()) return {"cancelled", 0, 0, 0};
  InvoiceAmounts a;
  a.status = "partially_modified";
  a.subtotal = lines_subtotal(remaining);
  a.tax = a.subtotal * kPurchaseTaxRate;
  a.total = a.subtotal + a.tax;
  return a;
}

}  // namespace pos::purchasing
