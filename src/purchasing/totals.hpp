#pragma once
// The status and amounts an edited invoice gets from the lines it keeps.
#include <string>
#include <vector>

#include "core/model/purchases.hpp"

namespace pos::purchasing {

inline constexpr double kPurchaseTaxPercent = 14;

struct InvoiceAmounts {
  std::string status;
  double subtotal = 0;
  double tax = 0;
  double total = 0;
};

// No line left: "cancelled" with zero amounts. Otherwise
// "partially_modified": subtotal = sum of the lines' price x quantity in
// cents, tax = 14 % of it, total = subtotal + tax; the discount stays out.
InvoiceAmounts amounts_after_edit(const std::vector<model::PurchaseItem>& remaining);

}  // namespace pos::purchasing
