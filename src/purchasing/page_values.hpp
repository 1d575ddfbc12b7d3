#pragma once
// Purchases as the page templates and JSON answers see them.
#include <optional>
#include <vector>

#include "core/model/catalogue.hpp"
#include "core/model/purchases.hpp"
#include "core/model/users.hpp"
#include "platform/util/json.hpp"

namespace pos::purchasing {

// "%Y-%m-%d" of a stored date-time; "" when there is none.
std::string day_of(const std::string& stored);

// A purchase's columns, its supplier and user when given (a user as id and
// username only), and display texts of its date and amounts.
Json purchase_json(const model::Purchase& p, const std::optional<model::Supplier>& supplier,
                   const std::optional<model::User>& user);

// A line's columns and its derived total, with display texts.
Json purchase_item_json(const model::PurchaseItem& item);
Json purchase_items_json(const std::vector<model::PurchaseItem>& items);

// The sum of quantity x price over the lines, unrounded; 0 for none.
double lines_subtotal(const std::vector<model::PurchaseItem>& items);

}  // namespace pos::purchasing
