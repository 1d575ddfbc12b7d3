#pragma once
// An invoice's amounts, always worked out from the lines it keeps.
#include <string>
#include <vector>

#include "core/model/purchases.hpp"
#include "platform/util/cents.hpp"

namespace pos::purchasing {

inline constexpr double kPurchaseTaxPercent = 14;

struct InvoiceAmounts {
  std::string status;
  double subtotal = 0;
  double tax = 0;
  double total = 0;
};

// From a subtotal in cents (the sum of the lines' cents, each line rounded
// once, as the pages show them): tax = 14 % of it when `taxed`, total =
// subtotal - discount + tax.
InvoiceAmounts invoice_amounts(Cents subtotal, Cents discount, bool taxed);

// No line left: "cancelled" with zero amounts. Otherwise
// "partially_modified" with the lines' subtotal taxed; the discount stays out.
InvoiceAmounts amounts_after_edit(const std::vector<model::PurchaseItem>& remaining);

}  // namespace pos::purchasing
