#include "catalogue/products_page.hpp"

#include "catalogue/input.hpp"
#include "catalogue/page_rows.hpp"
#include "catalogue/recipe.hpp"

namespace pos::catalogue {

using http::Response;

namespace {

Response show_page(http::Request& req) {
  db::Session& db = *req.db;
  auto categories = model::all_categories(db);
  auto suppliers = model::all_suppliers(db);
  auto products = model::all_products(db);
  const Names category_names = names_of(categories);
  const Names supplier_names = names_of(suppliers);
  return core::render_template(
      req, "products.html",
      Json{{"categories", category_rows(categories)},
           {"suppliers", supplier_rows(suppliers)},
           {"ingredients", product_rows(products, category_names, supplier_names,
                                        [](const model::Product& p) { return p.ingredient(); })},
           {"products",
            product_rows(products, category_names, supplier_names, [](const model::Product&) { return true; })}});
}

// Failures are not caught here: the login guard rolls back and shows the error page.
Response add_product(http::Request& req) {
  db::Session& db = *req.db;
  const auto& form = req.form();
  model::NewProduct product;
  product.code = required_field(form, "code");
  check_text(product.code, fields::product_code);
  product.name = required_field(form, "name");
  check_text(product.name, fields::product_name);
  product.category_id = posted_category(db, parse_whole_number(required_field(form, "category")), "category").id;
  product.supplier_id = posted_supplier(db, parse_whole_number(required_field(form, "supplier")), "supplier").id;
  product.cost_price = parse_figure(required_field(form, "cost_price"), Figure::price);
  product.selling_price = parse_figure(required_field(form, "selling_price"), Figure::price);
  product.has_tax = form.has("has_tax");
  product.is_ingredient = form.has("is_ingredient");
  if (auto stock = form.get("stock_quantity")) product.stock_quantity = parse_figure(*stock, Figure::quantity);
  product.unit = required_field(form, "unit");
  check_text(*product.unit, fields::product_unit);
  // No code check of its own: the unique index refuses a code in use.
  long long id = model::insert_product(db, product);
  if (!product.is_ingredient) add_posted_recipe(db, id, form);
  db.commit();
  return core::redirect_to("manage_products");
}

}  // namespace

Response manage_products(http::Request& req) {
  if (!req.session.permission("can_manage_inventory")) return Response::text("Access denied", 403);
  return req.method == "POST" ? add_product(req) : show_page(req);
}

}  // namespace pos::catalogue
