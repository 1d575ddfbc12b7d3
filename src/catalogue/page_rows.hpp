#pragma once
// Catalogue rows as the pages receive them. Pages cannot look anything up, so
// each product carries its category and supplier names and each preparation
// method its product's name.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/catalogue.hpp"
#include "platform/util/json.hpp"

namespace pos::catalogue {

// id -> name of a list of rows.
using Names = std::unordered_map<long long, std::string>;
template <class Row>
Names names_of(const std::vector<Row>& rows) {
  Names names;
  for (const auto& r : rows) names.emplace(r.id, r.name);
  return names;
}

Json supplier_rows(const std::vector<model::Supplier>& suppliers);
Json category_rows(const std::vector<model::Category>& categories);
Json product_row(const model::Product& product, const Names& categories, const Names& suppliers);
template <class Keep>
Json product_rows(const std::vector<model::Product>& products, const Names& categories, const Names& suppliers,
                  Keep keep) {
  Json rows = Json::array();
  for (const auto& p : products)
    if (keep(p)) rows.push_back(product_row(p, categories, suppliers));
  return rows;
}
Json preparation_rows(const std::vector<model::PreparationMethod>& methods, const Names& products);

}  // namespace pos::catalogue
