#pragma once
// Rows that model tests build on: a user, a category, a supplier, products.
#include <string>

#include "core/model/catalogue.hpp"
#include "core/model/users.hpp"
#include "platform/db/db.hpp"

namespace pos::testing {

struct Catalogue {
  long long user_id = 0;
  long long category_id = 0;
  long long supplier_id = 0;
};

// Names carry `tag` so that suites sharing one database never collide.
inline Catalogue seed_catalogue(db::Session& s, const std::string& tag) {
  Catalogue c;
  c.user_id = model::insert_user(s, "user-" + tag, "$argon2id$not-a-real-hash");
  c.category_id = model::insert_category(s, {"Category " + tag, std::nullopt});
  c.supplier_id = model::insert_supplier(s, {"Supplier " + tag, std::nullopt, std::nullopt});
  return c;
}

inline long long seed_product(db::Session& s, const Catalogue& c, const std::string& code, double stock = 0,
                              bool ingredient = false) {
  model::NewProduct p;
  p.code = code;
  p.name = "Product " + code;
  p.category_id = c.category_id;
  p.supplier_id = c.supplier_id;
  p.cost_price = 1;
  p.selling_price = 2;
  p.is_ingredient = ingredient;
  p.stock_quantity = stock;
  return model::insert_product(s, p);
}

}  // namespace pos::testing
