/*
 * Builds the catalogue page from one read each of suppliers, categories, products and preparation
 * methods. Ids are turned into names through lookup tables built from those reads, and the rows
 * are passed to the template together with the session's permissions.
 */
#include "catalogue/hub.hpp"

#include "catalogue/page_rows.hpp"

namespace pos::catalogue {

http::Response products_management(http::Request& req) {
  db::Session& db = *req.db;
  auto suppliers = model::all_suppliers(db);
  auto categories = model::all_categories(db);
  // One read serves the three product lists; each keeps the table's order.
  auto products = model::all_products(db);
  auto methods = model::all_preparation_methods(db);

  const Names category_names = names_of(categories);
  const Names supplier_names = names_of(suppliers);
  auto is_ingredient = [](const model::Product& p) { return p.ingredient(); };
  auto is_kit = [](const model::Product& p) { return !p.ingredient() && p.is_kit(); };
  // A product can land in more than one list. An ingredient appears only among the ingredients. A
  // kit that is not an ingredient appears in both kit_products and products, since is_sellable
  // takes every non-ingredient.
  auto is_sellable = [](const model::Product& p) { return !p.ingredient(); };

  return core::render_template(
      req, "product_menagemet.html",
      Json{{"suppliers", supplier_rows(suppliers)},
           {"categories", category_rows(categories)},
           {"ingredients", product_rows(products, category_names, supplier_names, is_ingredient)},
           {"kit_products", product_rows(products, category_names, supplier_names, is_kit)},
           {"products", product_rows(products, category_names, supplier_names, is_sellable)},
           {"preparation_methods", preparation_rows(methods, names_of(products))},
           {"permissions", req.session.permissions()}});
}

}  // namespace pos::catalogue
