#pragma once
// Rows of the stock pages as their templates receive them: products with what
// a counter needs to see, users as id and name only.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/catalogue.hpp"
#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

namespace pos::purchasing {

Json product_row(const model::Product& product);
Json product_rows(const std::vector<model::Product>& products);

using Usernames = std::unordered_map<long long, std::string>;
Usernames usernames(db::Session& db);
// {id, username}, or null for an id no user has.
Json user_row(const Usernames& users, long long id);

// Digits only (blanks around allowed), within a 64-bit integer.
std::optional<long long> whole_number(std::string_view text);

}  // namespace pos::purchasing
