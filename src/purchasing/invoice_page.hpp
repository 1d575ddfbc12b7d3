#pragma once
// The values of "purchases/purchase_details.html" that the invoice page and
// the invoice mail share.
#include <string>

#include "core/model/purchases.hpp"
#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

namespace pos::purchasing {

inline constexpr const char* kInvoiceTemplate = "purchases/purchase_details.html";

// `purchase` (with supplier, user, lines and whether the mail shows a discount
// row), `items`, `subtotal` (the sum of the lines), `tax` and `total` as
// stored, with their display texts, and `discount_in_total`: whether the stored
// total took the discount off, the page's condition for its discount row.
Json invoice_page_values(db::Session& db, const model::Purchase& purchase);

}  // namespace pos::purchasing
