// Purchases per supplier over a range of days, and one supplier's invoices.
#include "access/gates.hpp"
#include "platform/util/log.hpp"
#include "reports/figures.hpp"
#include "reports/page_view.hpp"
#include "reports/reports.hpp"

namespace pos::reports {

namespace {

// Flashed on any failure of the page, before redirecting to the dashboard.
constexpr const char* kLoadError = "An error occurred while loading the report. Please try again.";

// An inequality: a purchase without a status does not count either.
#define PURCHASE_COUNTS "p.status <> 'cancelled'"

// Sums purchases per supplier name, so suppliers sharing a name share a row. COUNT(p.id) gives 0
// for a supplier without matching purchases, since the LEFT JOIN's null ids are not counted.
Json supplier_rows(db::Session& s, const DayRange& range) {
  Conditions joined;
  range.apply(joined, "p.date");
  // The range belongs to the join, so a supplier without purchases still has its row.
  Json rows = Json::array();
  for (const auto& row :
       s.query("SELECT s.name AS supplier_name, COUNT(p.id) AS purchase_count, " +
                   checked_sum("p.total", {"p.total"}) + " AS total_amount FROM supplier s "
               "LEFT JOIN purchase p ON p.supplier_id = s.id AND " PURCHASE_COUNTS " AND " +
                   joined.sql() + " GROUP BY s.name ORDER BY s.name",
               joined.params()))
    rows.push_back(Json{{"supplier_name", row["supplier_name"].as_string()},
                        {"purchase_count", row["purchase_count"].as_int()},
                        {"total_amount", sum_value(row["total_amount"])}});
  return rows;
}

}  // namespace

http::Response supplier_purchases(http::Request& req) {
  // Lacking the permission redirects to the dashboard instead of returning a denial text.
  if (!access::has_permission(req, "can_view_reports")) return core::redirect_to("dashboard");
  try {
    const Day today = local_day();
    const DayRange range = day_range(req.query, today);
    Json rows = supplier_rows(*req.db, range);
    // The read is finished here, so the rest only shapes the values.
    req.db->rollback();

    // The purchase count, total amount and chart all come from the supplier rows just read.
    const RowTotals totals = total_rows(rows, "supplier_name", "purchase_count", "total_amount");
    Json values{{"suppliers_data", rows},
                {"total_purchases", totals.count},
                {"total_amount", totals.amount},
                {"today", today.text()},
                {"start_date", range.first.text()},
                {"end_date", range.last.text()},
                {"permissions", req.session.permissions()}};
    attach_figures(values);
    values["report_path"] = "/reports/supplier-purchases";
    values["suppliers_chart"] = totals.chart.dump();
    for (Json& row : values["suppliers_data"]) row["total_amount_text"] = money_text(row["total_amount"].get<double>());
    values["total_amount_text"] = money_text(totals.amount);
    values["has_suppliers"] = !rows.empty();
    return core::render_template(req, "reports/supplier_purchases.html", std::move(values));
  } catch (const std::exception& e) {
    log_line("Error in supplier purchases report: ", e.what());
    req.db->rollback();
    req.session.flash(kLoadError, "error");
    return core::redirect_to("dashboard");
  }
}

// JSON list of one supplier's counted invoices in the range, newest first, with the supplier
// matched by name. Missing dates give a 400 and any exception a 500.
http::Response get_supplier_purchases(http::Request& req) {
  try {
    if (!has_both_dates(req.query)) return http::Response::json(Json{{"error", "Missing date parameters"}}, 400);
    const DayRange range = day_range(req.query, local_day());
    Conditions where;
    where.add("s.name = ?", {req.param("supplier_name")});
    range.apply(where, "p.date");
    Json entries = Json::array();
    for (const auto& row : req.db->query("SELECT p.invoice_number, p.date, p.total FROM purchase p "
                                         "JOIN supplier s ON s.id = p.supplier_id WHERE " PURCHASE_COUNTS " AND " +
                                             where.sql() + " ORDER BY p.date DESC, p.id DESC",
                                         where.params()))
      entries.push_back(Json{{"invoice_number", row["invoice_number"].as_string()},
                             {"purchase_date", row["date"].as_string().substr(0, 10)},
                             {"total_amount", row["total"].as_double()}});
    req.db->rollback();
    return http::Response::json(entries);
  } catch (const std::exception& e) {
    log_line("Error in get supplier purchases: ", e.what());
    req.db->rollback();
    return http::Response::json(Json{{"error", "An error occurred"}}, 500);
  }
}

}  // namespace pos::reports

#undef PURCHASE_COUNTS
