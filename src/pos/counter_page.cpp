// The counter page: the sellable products by category, the active discounts,
// and a cart kept in the page.
#include <map>
#include <set>

#include "core/app.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/sales.hpp"
#include "pos/counter_service.hpp"
#include "pos/receipt_rules.hpp"
#include "shared/formats.hpp"

namespace pos {

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

http::Response american_service(http::Request& req) {
  if (!req.session.permission("can_access_tables_section")) return http::Response::text("Access denied", 403);
  try {
    db::Session& db = *req.db;
    // The name map lets each product find its category's name; a product whose category id is not
    // in it gets null for category_name.
    std::map<long long, std::string> category_names;
    Json categories = Json::array();
    std::vector<model::Category> all_categories = model::all_categories(db);
    for (const auto& c : all_categories) category_names[c.id] = c.name;

    Json products = Json::array();
    std::set<long long> sellable_categories;
    std::map<long long, Json> products_by_category;
    for (const auto& p : model::all_products(db)) {
      // Products whose ingredient() is true are left out of every list and make no category
      // sellable.
      if (p.ingredient()) continue;
      auto category = category_names.find(p.category_id);
      Json record{{"id", p.id},
                  {"name", p.name},
                  {"code", p.code},
                  {"price", p.selling_price},
                  // An empty stock counts as none, as everywhere else.
                  {"stock_quantity", p.stock()},
                  {"category_id", p.category_id},
                  {"category_name", category == category_names.end() ? Json() : Json(category->second)},
                  {"has_tax", p.taxed()},
                  {"product_type", optional_text(p.product_type)},
                  {"unit", optional_text(p.unit)}};
      // The record goes into `products` before price_text is added, so only the grouped copies
      // carry price_text.
      products.push_back(record);
      sellable_categories.insert(p.category_id);
      record["price_text"] = money_text(p.selling_price);
      products_by_category[p.category_id].push_back(std::move(record));
    }

    // Categories and groups follow the order of all_categories; a category with no listed product
    // is left out of both.
    Json category_groups = Json::array();
    for (const auto& c : all_categories) {
      if (!sellable_categories.count(c.id)) continue;
      categories.push_back(Json{{"id", c.id}, {"name", c.name}, {"description", optional_text(c.description)}});
      category_groups.push_back(Json{{"id", c.id}, {"name", c.name}, {"products", products_by_category[c.id]}});
    }

    Json discounts = Json::array();
    for (const auto& d : model::active_discounts(db))
      discounts.push_back(Json{{"id", d.id}, {"name", d.name}, {"percentage", d.percentage}});

    // What the page's script needs to work out the same figures as the server.
    Json page_state{{"products", products}, {"discounts", discounts}, {"tax_rate", kTaxRate}};
    // tables_cart is an empty object because the counter cart lives only in the page; page_state
    // is passed as serialized JSON text, not as an object.
    return core::render_template(req, "POS/american_service.html",
                                 Json{{"products", products},
                                      {"categories", categories},
                                      {"discounts", discounts},
                                      {"permissions", req.session.permissions()},
                                      {"tables_cart", Json::object()},
                                      {"category_groups", category_groups},
                                      {"page_state", page_state.dump()}});
  } catch (const std::exception&) {
    // Any exception while reading or rendering yields this plain-text 500, with no detail of the
    // error.
    return http::Response::text("An error occurred", 500);
  }
}

}  // namespace pos
