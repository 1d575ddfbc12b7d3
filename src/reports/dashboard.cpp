/*
 * Builds the dashboard page. Users without the report flag are redirected by the first flag they
 * hold. For everyone else, gather_figures reads every figure inside one read-only snapshot
 * transaction, add_page_texts adds the formatted texts and a JSON copy for the charts, and the
 * template renders the result. Any exception along that path becomes a logged 500 response.
 */
#include "reports/dashboard.hpp"

#include <utility>

#include "platform/util/cents.hpp"
#include "platform/util/log.hpp"
#include "reports/figures.hpp"
#include "reports/top_sellers.hpp"
#include "shared/formats.hpp"

namespace pos::reports {

namespace {
// Where a user without the report flag lands: the first flag he holds decides.
const std::pair<const char*, const char*> kLandingChain[] = {
    {"can_manage_inventory", "manage_products"},
    {"can_access_tables_section", "pos"},
    {"can_manage_users", "manage_users"},
    {"can_manage_buttons", "pos"},
    {"can_manage_products", "products_management"},
    {"can_manage_categories", "products_management"},
    {"can_manage_suppliers", "products_management"},
    {"can_view_purchase_history", "list_purchases"},
    {"can_view_purchase_edit", "list_purchases"},
    {"can_manage_settings", "settings"},
    {"can_cancel_orders", "pos"},
    {"can_apply_discounts", "pos"},
    {"can_manage_tables", "pos"},
    {"can_view_kitchen_orders", "pos"},
};

// Copies each element as a double into a JSON array, so the monthly arrays reach the template as
// plain number lists.
template <class Numbers>
Json number_list(const Numbers& numbers) {
  Json out = Json::array();
  for (double n : numbers) out.push_back(n);
  return out;
}

// Builds one JSON row per cancelled line, with its receipt's order code and table, plus the unit
// price, line amount and time as display texts.
Json cancelled_rows(const std::vector<CancelledLine>& lines) {
  Json rows = Json::array();
  for (const auto& line : lines) {
    const auto& item = line.item;
    const std::string at = item.cancelled_at.value_or("");
    // time_text takes characters 11 to 15 of a "YYYY-MM-DD HH:MM:SS" text, the HH:MM part; a
    // shorter text, including the empty one for no cancellation time, is shown whole.
    rows.push_back(Json{{"id", item.id},
                        {"receipt_id", item.receipt_id},
                        {"product_name", item.product_name},
                        {"quantity", item.quantity},
                        {"price", item.price},
                        {"status", item.status ? Json(*item.status) : Json()},
                        {"cancelled_at", item.cancelled_at ? Json(at) : Json()},
                        {"receipt", {{"order_code", line.order_code}, {"table_number", line.table_number}}},
                        // The unit price as stored (19.995), the amount in cents.
                        {"price_text", unit_price_text(item.price)},
                        {"amount_text", money_text(from_cents(line_cents(item.price, item.quantity)))},
                        {"time_text", at.size() >= 16 ? at.substr(11, 5) : at}});
  }
  return rows;
}

// Every figure of the page, in the order the template receives them.
Json gather_figures(http::Request& req) {
  db::Session& db = *req.db;
  begin_consistent_snapshot(db);  // the best sellers are read in three steps
  const LocalDate today = local_today();
  // day_span is the half-open range from today's local midnight to the next, so a receipt stamped
  // at the next midnight is not counted today.
  const DayFigures day = day_figures(db, day_span(today));
  const double stock_value = inventory_value(db);
  const Json categories = categories_of_sellable_products(db);

  const MonthlyFigures monthly = monthly_figures(db, today.year);
  std::array<double, 12> profits{};
  // Profit per month is sales minus purchases, e.g. 500 - 320 = 180; a month whose sum could not
  // be shown is NaN, and so is its profit.
  for (std::size_t m = 0; m < 12; ++m) profits[m] = monthly.sales[m] - monthly.purchases[m];
  // With no category filter, the chart ranks at most ten names over all products; cancelled lines
  // are left out as well as cancelled receipts.
  BestSellerFilter sold_lines_only;
  sold_lines_only.skip_cancelled_lines = true;
  const ChartData top = best_sellers(db, sold_lines_only);
  const Json cancelled = cancelled_rows(lines_cancelled_in(db, day_span(today)));

  Json values{{"total_sales", day.net_sales},
              {"total_purchases", day.purchases},
              {"total_cancelled_amount", day.cancelled_amount},
              {"inventory_value", stock_value},
              {"categories", categories},
              {"months", kMonthNames},
              {"monthly_sales", number_list(monthly.sales)},
              {"monthly_purchases", number_list(monthly.purchases)},
              {"monthly_profits", number_list(profits)},
              {"top_products_labels", top.labels},
              {"top_products_data", top.data},
              {"cancelled_items", cancelled},
              {"top_performer", get_top_performer_for_current_month(db)},
              {"permissions", req.session.permissions()}};
  // Ends the read-only snapshot opened above; nothing was written, and the figures are already
  // copied into values.
  db.rollback();
  return values;
}

// Mustache cannot format numbers: the page gets display texts beside the raw
// figures, and the raw figures once more as one JSON text for its charts.
void add_page_texts(Json& values) {
  // Adds a money text beside each raw total, e.g. total_sales 1234.5 gives total_sales_text
  // "1,234.50".
  for (const char* key : {"total_sales", "total_purchases", "total_cancelled_amount", "inventory_value"})
    values[std::string(key) + "_text"] = money_text(values[key].get<double>());
  // The top performer object must carry sales, name and month, which are read here and below.
  Json& performer = values["top_performer"];
  performer["sales_text"] = money_text(performer["sales"].get<double>());
  values["has_cancelled_items"] = !values["cancelled_items"].empty();

  Json chart{{"months", values["months"]},
             {"monthly_sales", values["monthly_sales"]},
             {"monthly_purchases", values["monthly_purchases"]},
             {"monthly_profits", values["monthly_profits"]},
             {"top_products_labels", values["top_products_labels"]},
             {"top_products_data", values["top_products_data"]}};
  for (const char* key : {"total_sales", "total_purchases", "total_cancelled_amount", "inventory_value"})
    chart[key] = values[key];
  chart["top_performer"] =
      Json{{"name", performer["name"]}, {"sales", performer["sales"]}, {"month", performer["month"]}};
  // dashboard_json holds only what the charts read: no categories, cancelled items or permissions.
  values["dashboard_json"] = chart.dump();
}

}  // namespace

http::Response dashboard(http::Request& req) {
  // Without can_view_reports the user goes to the first page, in kLandingChain order, whose flag
  // he holds; e.g. holding can_manage_users and can_manage_settings leads to manage_users.
  if (!req.session.permission("can_view_reports")) {
    for (const auto& [flag, endpoint] : kLandingChain) {
      if (!req.session.permission(flag)) continue;
      // A page whose rule is not registered yet refuses like an empty chain.
      try {
        return core::redirect_to(endpoint);
      } catch (const std::invalid_argument&) {
        // Only the first held flag is tried; a failing redirect does not fall through to later
        // flags.
        return http::Response::text("Access denied", 403);
      }
    }
    return http::Response::text("Access denied", 403);
  }
  try {
    Json values = gather_figures(req);
    add_page_texts(values);
    return core::render_template(req, "Qormel/Dashboard/dashboard.html", std::move(values));
  } catch (const std::exception& e) {
    log_line("Error in dashboard: ", e.what());
    return http::Response::text("Error loading dashboard", 500);
  }
}

}  // namespace pos::reports
