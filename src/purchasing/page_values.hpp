#pragma once
// Purchases as the page templates and JSON answers see them.
#include <optional>
#include <vector>

#include "core/model/catalogue.hpp"
#include "core/model/purchases.hpp"
#include "platform/util/cents.hpp"
#include "platform/util/json.hpp"

namespace pos::purchasing {

// "%Y-%m-%d" of a stored date-time; "" when there is none.
std::string day_of(const std::string& stored);

// A purchase's columns, its supplier when given, its user as `user_row`
// gives it, and display texts of its date and amounts.
Json purchase_json(const model::Purchase& p, const std::optional<model::Supplier>& supplier, Json user);

// A line's columns and its derived total, with display texts.
Json purchase_item_json(const model::PurchaseItem& item);
Json purchase_items_json(const std::vector<model::PurchaseItem>& items);

// A line's quantity x price, in cents.
Cents line_total_cents(const model::PurchaseItem& item);

// The sum of the lines' totals, in cents; 0 for none.
Cents lines_subtotal(const std::vector<model::PurchaseItem>& items);

}  // namespace pos::purchasing
