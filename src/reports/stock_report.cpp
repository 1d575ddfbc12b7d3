// The stock page: every product with the quantity available of it.
#include <map>
#include <optional>

#include "access/gates.hpp"
#include "platform/util/cents.hpp"
#include "reports/page_view.hpp"
#include "reports/reports.hpp"
#include "shared/formats.hpp"

namespace pos::reports {

namespace {

struct RecipeLine {
  double quantity = 0;
  double ingredient_stock = 0;  // a missing stock counts as none
};

// Whole units of the dish that the scarcest ingredient covers, judged on the
// six decimals that stock and recipe lines are stored on (0.3 of stock covers
// three lines of 0.1); 0 when no line counts.
Json units_covered(const std::vector<RecipeLine>& lines) {
  std::optional<long long> smallest;
  for (const auto& line : lines) {
    const long long need = scaled_half_away(line.quantity, kStockDecimals);
    if (need <= 0) continue;
    const long long held = scaled_half_away(line.ingredient_stock, kStockDecimals);
    const long long units = held <= 0 ? 0 : held / need;
    if (!smallest || units < *smallest) smallest = units;
  }
  return smallest.value_or(0);
}

// A stock figure as every page shows it; a product without one shows a dash.
std::string figure_text(const Json& value) { return value.is_number() ? stock_text(value.get<double>()) : "—"; }

}  // namespace

http::Response stock_management(http::Request& req) {
  if (!access::has_permission(req, "can_view_reports")) return access::access_denied_text();
  db::Session& s = *req.db;

  std::map<long long, std::vector<RecipeLine>> recipes;
  for (const auto& row : s.query("SELECT pi.product_id, pi.quantity, COALESCE(ing.stock_quantity, 0) AS stock "
                                 "FROM product_ingredient pi LEFT JOIN product ing ON ing.id = pi.ingredient_id "
                                 "ORDER BY pi.id"))
    recipes[row["product_id"].as_int()].push_back({row["quantity"].as_double(), row["stock"].as_double()});

  Json products = Json::array();
  Json figures = Json::array();
  for (const auto& row : s.query("SELECT p.*, c.name AS category_name FROM product p "
                                 "LEFT JOIN category c ON c.id = p.category_id ORDER BY p.id")) {
    Json product = row_json(row);
    const bool composite = row["product_type"].as_string() == "kit" && row["unit"].as_string() == "Kit";
    auto recipe = recipes.find(row["id"].as_int());
    // A kit without recipe lines is sold from its own stock, so that is what is available.
    if (composite && recipe != recipes.end())
      product["actual_stock"] = units_covered(recipe->second);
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
