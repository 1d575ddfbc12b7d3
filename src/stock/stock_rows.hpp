#pragma once
// Rows of the stock pages as their templates receive them: products with what
// a counter needs to see.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/catalogue.hpp"
#include "platform/db/db.hpp"
#include "platform/util/json.hpp"
#include "shared/user_rows.hpp"

namespace pos::stock {

Json product_row(const model::Product& product);
Json product_rows(const std::vector<model::Product>& products);

// Digits only (blanks around allowed), within a 64-bit integer.
std::optional<long long> whole_number(std::string_view text);

// A posted product id: a whole JSON number or its digits as text; none for a
// number or text that names no product. Any other kind is refused
// (BodyRefusal naming product_id).
std::optional<long long> product_id_of(const Json& value);

}  // namespace pos::stock
