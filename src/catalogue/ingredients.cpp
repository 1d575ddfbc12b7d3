/*
 * Handlers for ingredients entered by hand: add from a form, read details, edit and delete. Adding
 * files the ingredient under a default supplier and the Ingredients category, creating either one
 * on first use inside the same transaction as the insert. Writers check the product permission,
 * commit once at the end and roll back on failure. The delete refuses while any recipe uses the
 * ingredient.
 */
#include "catalogue/ingredients.hpp"

#include "access/gates.hpp"
#include "catalogue/input.hpp"
#include "platform/util/log.hpp"

namespace pos::catalogue {

using http::Response;

namespace {
// Where ingredients added by hand are filed; both rows are made on first need.
const model::NewSupplier kDefaultSupplier{"Default Supplier", "123456789", "default-supplier@example.invalid"};
constexpr const char* kIngredientsCategory = "Ingredients";
constexpr const char* kIngredientsDescription = "Raw materials and ingredients";
}  // namespace

// Code, name, cost and unit must be present and non-empty. Initial stock is optional and stays 0
// when it is absent or empty.
Response products_management_add_ingredient(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_text();
  db::Session& db = *req.db;
  try {
    const auto& form = form_body(req);
    auto code = form.get("code");
    auto name = form.get("name");
    auto cost_text = form.get("cost_price");
    auto stock_text = form.get("initial_stock");
    auto unit = form.get("unit");
    auto missing = [](const std::optional<std::string>& v) { return !v || v->empty(); };
    if (missing(code) || missing(name) || missing(cost_text) || missing(unit)) {
      log_line("Missing required fields");
      return Response::text("Missing required fields", 400);
    }

    // Checked in the order code, name, unit; the first refusal is answered 400 with its own words.
    for (const auto& [text, field] : {std::pair{&*code, fields::product_code}, std::pair{&*name, fields::product_name},
                                      std::pair{&*unit, fields::product_unit}}) {
      if (auto refusal = text_refusal(*text, field)) {
        log_line(*refusal);
        return Response::text(*refusal, 400);
      }
    }

    // Both figures are converted before any database lookup, so a bad number answers 400 without a
    // query.
    double cost_price = 0, stock = 0;
    try {
      cost_price = parse_figure(*cost_text, Figure::price);
      if (!missing(stock_text)) stock = parse_figure(*stock_text, Figure::stock);
    } catch (const ConversionError& e) {
      log_line("Invalid numeric values ", e.what());
      return Response::text("Invalid numeric values", 400);
    }

    // Checked before the default supplier and category are made, so a duplicate code creates
    // neither.
    if (model::find_product_by_code(db, *code)) {
      log_line("Product code already exists");
      return Response::text("Product code already exists", 400);
    }

    auto supplier = supplier_named_or_create(db, kDefaultSupplier);
    if (supplier.created) log_line("Created default supplier");
    auto category = category_named_or_create(db, kIngredientsCategory, kIngredientsDescription);
    if (category.created) log_line("Created ingredients category");

    model::NewProduct ingredient;
    ingredient.code = *code;
    ingredient.name = *name;
    ingredient.cost_price = cost_price;
    ingredient.selling_price = 0;
    ingredient.stock_quantity = stock;
    ingredient.unit = *unit;
    ingredient.is_ingredient = true;
    ingredient.category_id = category.row.id;
    ingredient.supplier_id = supplier.row.id;
    log_line("Adding new ingredient to session");
    model::insert_product(db, ingredient);
    log_line("Committing transaction");
    db.commit();
    log_line("Successfully added ingredient");
    // Success answers with a redirect back to the management page, not with JSON.
    return core::redirect_to("products_management");
  } catch (const BodyRefusal& e) {
    return Response::text(e.what(), 400);
  } catch (const std::exception& e) {
    log_line("Error adding ingredient: ", e.what());
    db.rollback();
    return Response::text("Error adding ingredient: " + core::answer_text(e), 500);
  }
}

// Looks the id up among all products. An unset unit comes back as JSON null.
Response get_ingredient_details(http::Request& req) {
  try {
    auto product = model::find_product(*req.db, req.param_int("ingredient_id"));
    if (!product) return Response::text("Ingredient not found", 404);
    return Response::json(Json{{"id", product->id},
                               {"code", product->code},
                               {"name", product->name},
                               {"unit", product->unit ? Json(*product->unit) : Json()}});
  } catch (const std::exception& e) {
    log_line("Error getting ingredient details: ", e.what());
    return Response::text("Error loading ingredient details", 500);
  }
}

// All four fields must be posted. A missing one throws BodyRefusal and answers 400; a text or
// figure refusal answers 500 with its message. Nothing is written before update_category.
Response edit_ingredient(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_text();
  db::Session& db = *req.db;
  try {
    auto product = model::find_product(db, req.param_int("ingredient_id"));
    if (!product) return Response::text("Ingredient not found", 404);
    const auto& form = form_body(req);
    product->code = posted_text(form, "code", fields::product_code);
    product->name = posted_text(form, "name", fields::product_name);
    product->cost_price = posted_figure(form, fields::cost_price, Figure::price);
    product->unit = posted_text(form, "unit", fields::product_unit);
    // Refused before the unique index, whose words name the database.
    if (auto holder = model::find_product_by_code(db, product->code); holder && holder->id != product->id)
      throw FieldRefusal(std::string(fields::product_code.label) + ": مستخدم لمنتج آخر");
    model::update_product(db, *product);
    db.commit();
    return Response::empty(204);
  } catch (const BodyRefusal& e) {
    db.rollback();
    return Response::text(std::string("Error updating ingredient: ") + e.what(), 400);
  } catch (const FieldRefusal& e) {
    log_line("Error updating ingredient: ", e.what());
    db.rollback();
    return Response::text(std::string("Error updating ingredient: ") + e.what(), 500);
  } catch (const std::exception& e) {
    log_line("Error updating ingredient: ", e.what());
    db.rollback();
    return Response::text("Error updating ingredient", 500);
  }
}

// Refuses a product that is not an ingredient, and one still used by any recipe, so recipes keep
// their ingredients. Only the delete and commit are guarded by the try.
Response products_management_delete_ingredient(http::Request& req) {
  if (!access::may_manage_products(req)) return access::access_denied_text();
  db::Session& db = *req.db;
  auto product = model::find_product(db, req.param_int("ingredient_id"));
  if (!product) return Response::text("Ingredient not found", 404);
  if (!product->ingredient()) return Response::text("Not an ingredient", 400);
  if (!model::recipes_using(db, product->id).empty())
    return Response::text("Cannot delete ingredient that is used in products", 400);
  try {
    model::delete_product(db, product->id);
    db.commit();
  } catch (const std::exception& e) {
    log_line("Error deleting ingredient: ", e.what());
    db.rollback();
    return Response::text("Error deleting ingredient", 500);
  }
  return Response::empty(204);
}

}  // namespace pos::catalogue
