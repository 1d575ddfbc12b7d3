// The stock page: every product with the quantity available of it.
#include <map>

#include "access/gates.hpp"
#include "pos/stock_rule.hpp"
#include "reports/page_view.hpp"
#include "reports/reports.hpp"
#include "shared/formats.hpp"

namespace pos::reports {

namespace {

// A stock figure as every page shows it; a product without one shows a dash.
std::string figure_text(const Json& value) { return value.is_number() ? stock_text(value.get<double>()) : "—"; }

}  // namespace

http::Response stock_management(http::Request& req) {
  if (!access::has_permission(req, "can_view_reports")) return access::access_denied_text();
  db::Session& s = *req.db;

  std::map<long long, std::vector<model::ProductIngredient>> recipes;
  for (const auto& row : s.query("SELECT id, product_id, ingredient_id, quantity FROM product_ingredient ORDER BY id"))
    recipes[row["product_id"].as_int()].push_back(model::ProductIngredient::from_row(row));
  const auto rows = s.query("SELECT p.*, c.name AS category_name FROM product p "
                            "LEFT JOIN category c ON c.id = p.category_id ORDER BY p.id");
  // Every product's stock as a sale reads it: a missing stock counts as none.
  std::map<long long, model::StockRow> stocks;
  for (const auto& row : rows)
    stocks[row["id"].as_int()] = {row["id"].as_int(), row["name"].as_string(),
                                  row["stock_quantity"].opt_double().value_or(0.0)};

  Json products = Json::array();
  Json figures = Json::array();
  for (const auto& row : rows) {
    Json product = row_json(row);
    const bool composite = row["product_type"].as_string() == "kit" && row["unit"].as_string() == "Kit";
    auto recipe = recipes.find(row["id"].as_int());
    // A kit is available as far as its sale would go, judged by the sale's own
    // rule; one without recipe lines is sold from its own stock.
    if (composite && recipe != recipes.end())
      product["actual_stock"] = pos::kit_units_available(recipe->second, stocks);
    else
      product["actual_stock"] = product["stock_quantity"];
    product["is_composite"] = composite;
    product["kind_text"] = composite                        ? "مركّب"
                           : row["is_ingredient"].as_bool() ? "مكوّن"
                                                            : "منتج";
    product["actual_stock_text"] = figure_text(product["actual_stock"]);
    product["min_stock_text"] = figure_text(product["min_stock"]);
    figures.push_back(Json{{"id", product["id"]},
                           {"code", product["code"]},
                           {"name", product["name"]},
                           {"actual_stock", product["actual_stock"]}});
    products.push_back(std::move(product));
  }
  Json categories = Json::array();
  for (const auto& row : s.query("SELECT * FROM category ORDER BY id")) categories.push_back(row_json(row));
  s.rollback();

  Json values{{"products", std::move(products)},
              {"categories", std::move(categories)},
              {"permissions", req.session.permissions()},
              {"report_json", Json{{"products", figures}}.dump()}};
  values["has_products"] = !values["products"].empty();
  return core::render_template(req, "reports/stock_management.html", std::move(values));
}

}  // namespace pos::reports
