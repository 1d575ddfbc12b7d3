/*
 * Runs the stock keeper's products page, which both lists the catalogue and takes a new product or
 * ingredient. A GET renders the page with the form's defaults. A POST goes through add_product,
 * which writes the product and, for a non-ingredient, its recipe lines, then commits. On any
 * exception the post is rolled back and the same page is rendered again with status 400, the
 * refusal message and the values that were typed, including the recipe lines as JSON text for the
 * page's editor. A successful post redirects back to the page.
 */
#include "catalogue/products_page.hpp"

#include "catalogue/input.hpp"
#include "catalogue/page_rows.hpp"
#include "catalogue/recipe.hpp"
#include "platform/util/log.hpp"

namespace pos::catalogue {

using http::Response;

namespace {

// What a refused post typed, for the page to show again; a first visit
// shows the form's defaults.
Json typed_form(const http::MultiMap* form) {
  // First visit: nothing posted, so only these defaults are filled in.
  if (!form) return Json{{"unit", "Each"}, {"stock_quantity", "0"}, {"lines", "[]"}};
  Json typed = Json::object();
  for (const char* name : {"code", "name", "category", "supplier", "unit", "cost_price", "selling_price",
                           "stock_quantity"})
    typed[name] = form->get_or(name, "");
  typed["has_tax"] = form->has("has_tax");
  typed["is_ingredient"] = form->has("is_ingredient");
  Json lines = Json::array();
  const auto ids = form->all("ingredients[]");
  const auto quantities = form->all("quantities[]");
  // The two lists are paired by position, up to the shorter one: three ids with two quantities
  // give two lines.
  for (std::size_t i = 0; i < ids.size() && i < quantities.size(); ++i)
    lines.push_back(Json{{"id", ids[i]}, {"quantity", quantities[i]}});
  typed["lines"] = lines.dump();  // read back by the page's recipe editor
  return typed;
}

// The rows of a select, the one the form posted marked as chosen.
Json with_choice(Json rows, const Json& chosen) {
  // The posted value is compared as text with each row's id: a chosen "5" marks the row with id 5.
  // On a first visit the value is null, so no row is marked.
  for (auto& row : rows) row["selected"] = chosen.is_string() && chosen.get<std::string>() == std::to_string(row["id"].get<long long>());
  return rows;
}

Response show_page(http::Request& req, const http::MultiMap* refused = nullptr, const std::string& refusal = "") {
  db::Session& db = *req.db;
  auto categories = model::all_categories(db);
  auto suppliers = model::all_suppliers(db);
  auto products = model::all_products(db);
  const Names category_names = names_of(categories);
  const Names supplier_names = names_of(suppliers);
  const Json typed = typed_form(refused);
  Json page{{"categories", with_choice(category_rows(categories), typed.value("category", Json()))},
            {"suppliers", with_choice(supplier_rows(suppliers), typed.value("supplier", Json()))},
            {"ingredients", product_rows(products, category_names, supplier_names,
                                         [](const model::Product& p) { return p.ingredient(); })},
            {"products",
             product_rows(products, category_names, supplier_names, [](const model::Product&) { return true; })},
            {"typed", typed}};
  if (refused) page["refusal"] = refusal;
  Response res = core::render_template(req, "products.html", page);
  // The re-shown form is still an answer to a refused post, so it carries 400 rather than 200.
  if (refused) res.status = 400;
  return res;
}

long long posted_id(const http::MultiMap& form, FormField field) {
  try {
    // A non-numeric id becomes the same refusal as a non-numeric figure, so it names the field.
    return parse_whole_number(posted_text(form, field));
  } catch (const ConversionError&) {
    throw figure_refusal(field.label, FigureProblem::not_a_number);
  }
}

void add_product(db::Session& db, const http::MultiMap& form) {
  model::NewProduct product;
  product.code = posted_text(form, "code", fields::product_code);
  product.name = posted_text(form, "name", fields::product_name);
  product.category_id = posted_category(db, posted_id(form, fields::category), fields::category.label).id;
  product.supplier_id = posted_supplier(db, posted_id(form, fields::supplier), fields::supplier.label).id;
  product.cost_price = posted_figure(form, fields::cost_price, Figure::price);
  product.selling_price = posted_figure(form, fields::selling_price, Figure::price);
  product.has_tax = form.has("has_tax");
  // An ingredient gets no recipe lines; those posted with it are ignored.
  product.is_ingredient = form.has("is_ingredient");
  if (auto stock = form.get("stock_quantity"))
    product.stock_quantity = posted_figure(*stock, fields::stock_quantity, Figure::stock);
  product.unit = posted_text(form, "unit", fields::product_unit);
  // Refused before the unique index, whose words name the database.
  if (model::find_product_by_code(db, product.code))
    throw FieldRefusal(std::string(fields::product_code.label) + ": مستخدم لمنتج آخر");
  long long id = model::insert_product(db, product);
  if (!product.is_ingredient) add_posted_recipe(db, id, form);
  // The commit is made here, so the caller's handler only rolls back.
  db.commit();
}

// A refused post answers the page again, naming the field and keeping what
// was typed; nothing of it is stored.
Response post_product(http::Request& req) {
  const auto& form = form_body(req);
  try {
    add_product(*req.db, form);
  } catch (const std::exception& e) {
    req.db->rollback();
    log_line("Error adding product: ", e.what());
    // The message comes from answer_text, so a database error shows the generic words, not the
    // database's own.
    return show_page(req, &form, core::answer_text(e));
  }
  return core::redirect_to("manage_products");
}

}  // namespace

Response manage_products(http::Request& req) {
  // The inventory permission guards both showing the page and posting to it.
  if (!req.session.permission("can_manage_inventory")) return Response::text("Access denied", 403);
  return req.method == "POST" ? post_product(req) : show_page(req);
}

}  // namespace pos::catalogue
