/*
 * Serves the catalogue hub's one-product requests: adding a product with its recipe lines, a JSON
 * view of one product, the edit page, a price and recipe update, and deletion. The handlers that
 * write work on the request's database session, commit once all their writes are done and roll
 * back on any thrown error, so a product and its recipe lines are stored together or not at all.
 * Refusals of posted input (BodyRefusal) answer 400 with their own words. Other errors answer 500
 * through core::answer_text, which puts a generic message in place of a database error's words.
 */
#include "catalogue/products.hpp"

#include "access/gates.hpp"
#include "catalogue/input.hpp"
#include "catalogue/page_rows.hpp"
#include "catalogue/recipe.hpp"
#include "platform/util/log.hpp"

namespace pos::catalogue {

using http::Response;

namespace {

// An absent optional becomes JSON null rather than an empty string, so the page can tell "not set"
// from "set to nothing".
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Works for any row type with `id` and `name` members; a missing category or supplier is shown as
// null instead of failing the whole answer.
template <class Row>
Json id_and_name(const std::optional<Row>& row) {
  return row ? Json{{"id", row->id}, {"name", row->name}} : Json();
}

}  // namespace

Response products_management_add_product(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_text();
  db::Session& db = *req.db;
  const auto& form = form_body(req);
  model::NewProduct product;
  // This first block only reads and checks the form, writing nothing, so an early return here
  // leaves no partial product behind.
  try {
    product.code = posted_text(form, "code", fields::product_code);
    product.name = posted_text(form, "name", fields::product_name);
    product.category_id = parse_whole_number(required_field(form, "category_id"));
    product.supplier_id = parse_whole_number(required_field(form, "supplier_id"));
    product.cost_price = posted_figure(form, fields::cost_price, Figure::price);
    product.selling_price = posted_figure(form, fields::selling_price, Figure::price);
    // Stock is converted only when the field is posted; otherwise the model's default is kept.
    if (auto stock = form.get("stock_quantity"))
      product.stock_quantity = posted_figure(*stock, fields::stock_quantity, Figure::stock);
    product.has_tax = form.has("has_tax");  // a check box: present means ticked
    // A missing type defaults to "each". The unit then defaults to "Each" for that type and to
    // "Kit" for any other type.
    product.product_type = form.get_or("product_type", "each");
    check_text(product.product_type, fields::product_type);
    product.unit = form.get("unit").value_or(product.product_type == "each" ? "Each" : "Kit");
    check_text(*product.unit, fields::product_unit);
    // Only what these two calls throw matters here; their results are unused.
    posted_category(db, product.category_id, fields::category.label);
    posted_supplier(db, product.supplier_id, fields::supplier.label);
    // A duplicate code is refused with 400 before any insert, so the form's answer names the
    // problem instead of the database.
    if (model::find_product_by_code(db, product.code)) return Response::text("Product code already exists", 400);
  } catch (const BodyRefusal& e) {
    db.rollback();
    return Response::text(std::string("Error adding product: ") + e.what(), 400);
  } catch (const std::exception& e) {
    log_line("Error adding product: ", e.what());
    db.rollback();
    // The cause goes to the log only; the answer carries whatever answer_text allows.
    return Response::text("Error adding product: " + core::answer_text(e), 500);
  }
  // The product and its recipe are stored together or not at all.
  try {
    long long id = model::insert_product(db, product);
    // Recipe lines are added whatever the posted type; a bad ingredient id or quantity throws, and
    // the rollback below also undoes the product insert.
    add_posted_recipe(db, id, form);
    db.commit();
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Database error adding product: ", e.what());
    return Response::text("Error adding product: " + core::answer_text(e), 500);
  }
  return core::redirect_to("products_management");
}

Response get_product_details(http::Request& req) {
  db::Session& db = *req.db;
  try {
    auto product = model::find_product(db, req.param_int("product_id"));
    if (!product) return Response::json(Json{{"error", "Product not found"}}, 404);
    Json ingredients = Json::array();
    // A recipe line whose ingredient no longer exists is skipped, not answered as an error.
    for (const auto& line : model::recipe_lines(db, product->id)) {
      auto ingredient = model::find_product(db, line.ingredient_id);
      if (!ingredient) continue;
      ingredients.push_back(Json{{"id", ingredient->id},
                                 {"code", ingredient->code},
                                 {"name", ingredient->name},
                                 {"quantity", line.quantity},
                                 {"unit", optional_text(ingredient->unit)}});
    }
    return Response::json(Json{{"id", product->id},
                               {"code", product->code},
                               {"name", product->name},
                               {"category", id_and_name(model::find_category(db, product->category_id))},
                               {"supplier", id_and_name(model::find_supplier(db, product->supplier_id))},
                               {"cost_price", product->cost_price},
                               {"selling_price", product->selling_price},
                               {"has_tax", product->has_tax ? Json(*product->has_tax) : Json()},
                               {"product_type", optional_text(product->product_type)},
                               {"unit", optional_text(product->unit)},
                               {"ingredients", ingredients}});
  } catch (const std::exception& e) {
    log_line("Error getting product details: ", e.what());
    return Response::text("Error loading product details", 500);
  }
}

Response products_management_edit_product(http::Request& req) {
  db::Session& db = *req.db;
  auto product = model::find_product(db, req.param_int("product_id"));
  if (!product) return Response::text("Product not found", 404);
  auto suppliers = model::all_suppliers(db);
  auto categories = model::all_categories(db);
  const Names category_names = names_of(categories);
  const Names supplier_names = names_of(suppliers);
  return core::render_template(
      req, "edit_product.html",
      Json{{"product", product_row(*product, category_names, supplier_names)},
           {"suppliers", supplier_rows(suppliers)},
           {"categories", category_rows(categories)},
           {"ingredients", product_rows(model::all_products(db), category_names, supplier_names,
                                        [](const model::Product& p) { return p.ingredient(); })}});
}

Response update_product(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    auto product = model::find_product(db, req.param_int("product_id"));
    if (!product) return Response::json(Json{{"error", "Product not found"}}, 404);
    const auto& form = form_body(req);
    // Only the two prices are taken from the form; the other stored fields keep their values when
    // the product is written back.
    product->cost_price = posted_figure(form, fields::cost_price, Figure::price);
    product->selling_price = posted_figure(form, fields::selling_price, Figure::price);
    model::update_product(db, *product);
    // Only a composite product's recipe is read at the point of sale; it is
    // replaced as a whole, and an empty post leaves it empty.
    if (product->is_kit()) {
      // The old lines are deleted in the same transaction, so a failure while adding the new ones
      // restores the old recipe on rollback.
      model::delete_recipe_lines(db, product->id);
      add_posted_recipe(db, product->id, form);
    }
    db.commit();
    return Response::json(Json{{"success", true}, {"message", "Product updated successfully"}});
  } catch (const BodyRefusal& e) {
    db.rollback();
    return Response::json(Json{{"error", e.what()}}, 400);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error updating product: ", e.what());
    return Response::json(Json{{"error", core::answer_text(e)}}, 500);
  }
}

Response delete_product(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_text();
  db::Session& db = *req.db;
  auto product = model::find_product(db, req.param_int("product_id"));
  if (!product) return Response::text("Product not found", 404);
  // Ingredients are refused here with 400 before any delete is tried.
  if (product->ingredient()) return Response::text("Cannot delete ingredient through this endpoint", 400);
  try {
    model::delete_product(db, product->id);
    db.commit();
  } catch (const std::exception& e) {
    log_line("Error deleting product: ", e.what());
    db.rollback();
    return Response::text("Error deleting product", 500);
  }
  // 204 with no body: the caller removes the row itself.
  return Response::empty(204);
}

}  // namespace pos::catalogue
