// Daily product sales: units and money per sold name over a range of days.
#include "access/gates.hpp"
#include "core/model/catalogue.hpp"
#include "platform/util/log.hpp"
#include "reports/figures.hpp"
#include "reports/page_view.hpp"
#include "reports/reports.hpp"

namespace pos::reports {

namespace {

constexpr const char* kLoadError = "An error occurred while loading the report. Please try again.";
constexpr std::size_t kChartBars = 10;

Json sales_rows(db::Session& s, const DayRange& range) {
  Conditions where;
  range.apply(where, "r.created_at");
  // Names count as written ("tea" is not "TEA"). A name borne by several
  // products takes the code and price of the first of them, so its sales are
  // counted once.
  Json rows = Json::array();
  // Summed per name first, then each name looks up its product once. Each
  // line counts in the cents its receipt charged; lines of one name, price
  // and quantity charge alike, so each such group is rounded once and counted
  // as often as it was sold, not line by line.
  for (const auto& row : s.query(
           "SELECT p.code, t.product_name, p.selling_price, t.quantity, t.amount FROM ("
           "SELECT MIN(g.product_name) AS product_name, SUM(g.quantity * g.n) AS quantity, " +
               checked_sum(line_amount_sql("g.price", "g.quantity") + " * g.n", {"g.price"}) +
               " AS amount FROM ("
               "SELECT MIN(ri.product_name) AS product_name, BINARY ri.product_name AS name_key, ri.price, "
               "ri.quantity, COUNT(*) AS n "
               "FROM receipt r STRAIGHT_JOIN receipt_item ri ON ri.receipt_id = r.id "
               "WHERE NOT (ri.status <=> 'cancelled') AND NOT (r.status <=> 'cancelled') AND " +
               where.sql() +
               " GROUP BY BINARY ri.product_name, ri.price, ri.quantity) g GROUP BY g.name_key) t "
               "LEFT JOIN product p ON p.id = (SELECT MIN(p2.id) FROM product p2 WHERE " +
               model::exact_text_match("p2.name", "t.product_name") + ") "
               "ORDER BY t.amount DESC",
           where.params())) {
    const std::string code = row["code"].as_string();
    const double price = row["selling_price"].as_double();
    rows.push_back(Json{{"product_code", code.empty() ? "N/A" : code},
                        {"product_name", row["product_name"].as_string()},
                        {"unit_price", price != 0 ? price : 0.0},
                        {"quantity", row["quantity"].as_int()},
                        {"total", sum_value(row["amount"])}});
  }
  return rows;
}

}  // namespace

http::Response daily_product_sales(http::Request& req) {
  if (!access::has_permission(req, "can_view_reports")) return access::access_denied_text();
  try {
    const Day today = local_day();
    const DayRange range = day_range(req.query, today);
    Json rows = sales_rows(*req.db, range);
    req.db->rollback();

    const RowTotals totals = total_rows(rows, "product_name", "quantity", "total", kChartBars);
    Json values{{"daily_sales", rows},
                {"today", today.text()},
                {"start_date", range.first.text()},
                {"end_date", range.last.text()},
                {"total_quantity", totals.count},
                {"total_amount", totals.amount},
                {"permissions", req.session.permissions()}};
    attach_figures(values);
    values["report_path"] = "/reports/daily-product-sales";
    values["products_chart"] = totals.chart.dump();
    for (Json& row : values["daily_sales"]) {
      row["unit_price_text"] = unit_price_text(row["unit_price"].get<double>());
      row["total_text"] = money_text(row["total"].get<double>());
    }
    values["total_amount_text"] = money_text(totals.amount);
    values["has_daily_sales"] = !rows.empty();
    return core::render_template(req, "reports/daily_product_sales.html", std::move(values));
  } catch (const std::exception& e) {
    log_line("Error in daily product sales report: ", e.what());
    req.db->rollback();
    // Back to the report for today only when this request asked for dates:
    // a request without them would fail the same way again.
    if (has_any_date(req.query)) {
      req.session.flash(kLoadError, "error");
      return core::redirect_to("daily_product_sales");
    }
    return core::redirect_to("system_error", {{"message", kLoadError}});
  }
}

}  // namespace pos::reports
