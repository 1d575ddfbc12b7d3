// The returned-items report: cancelled and reduced receipt lines, 20 a page.
#include "access/gates.hpp"
#include "reports/figures.hpp"
#include "reports/page_view.hpp"
#include "reports/reports.hpp"

namespace pos::reports {

namespace {

// Rows per page. The same value is the LIMIT of the id subquery and the per_page figure in the
// pagination.
constexpr long long kLinesPerPage = 20;
// These query keys are echoed back as filters and carried into every page link, so paging keeps
// the same selection.
const std::initializer_list<const char*> kFilters = {"start_date", "end_date", "order_code"};

// Two join orders: from the lines when every returned line is wanted, from
// the receipts when a filter on them (dates, order code) narrows them first.
#define FROM_LINES " FROM receipt_item ri STRAIGHT_JOIN receipt r ON r.id = ri.receipt_id "
#define FROM_RECEIPTS " FROM receipt r STRAIGHT_JOIN receipt_item ri ON ri.receipt_id = r.id "
// Ends in an open WHERE clause. Callers append " AND " and their own conditions, or nothing, as
// cashier_returns does.
#define RETURNED "STRAIGHT_JOIN `user` u ON u.id = r.user_id WHERE ri.status IN ('cancelled', 'modified')"

// A line counts in the cents its receipt charged; page totals and the
// cashiers' sums add the same figures the rows show.
const std::string kLineAmount = line_amount_sql("ri.price", "ri.quantity");

// Count and amount of every returned line per username, ignoring the page's date and order-code
// filters. Lines are grouped by username, not user id, and sorted by it.
Json cashier_returns(db::Session& s) {
  Json rows = Json::array();
  for (const auto& row : s.query("SELECT u.username, COUNT(*) AS total_items, " +
                                 checked_sum(kLineAmount, {"ri.price"}) +
                                 " AS total_amount" FROM_LINES RETURNED " GROUP BY u.username ORDER BY u.username"))
    rows.push_back(Json{{"username", row["username"].as_string()},
                        {"total_items", row["total_items"].as_int()},
                        {"total_amount", sum_value(row["total_amount"])}});
  return rows;
}

}  // namespace

http::Response return_products_report(http::Request& req) {
  if (!access::has_permission(req, "can_view_reports")) return access::access_denied_text();
  const http::MultiMap& q = req.query;
  Conditions where;
  // The date texts reach the database as typed; it decides what they select.
  date_text_range(q).apply(where, "r.created_at");
  apply_order_code_search(where, "r.order_code", q.get_or("order_code"));

  const std::string from = std::string(where.empty() ? FROM_LINES : FROM_RECEIPTS) + RETURNED + " AND " + where.sql();

  db::Session& s = *req.db;
  begin_consistent_snapshot(s);
  Page page{page_number(q), kLinesPerPage, s.scalar("SELECT COUNT(*)" + from, where.params()).as_int()};
  Json lines = Json::array();
  ShownTotal amount;
  if (page.exists()) {
    // The page's line ids are sorted from the indexes alone; only its rows are read.
    const std::string order = " ORDER BY r.created_at DESC, r.id DESC, ri.id";
    for (const auto& row :
         s.query("SELECT ri.*, r.order_code AS receipt_order_code, r.created_at AS receipt_created_at, "
                 "u.username AS receipt_username, " +
                     checked_value(kLineAmount, {"ri.price"}) + " AS receipt_line_amount FROM (SELECT ri.id" +
                     from + order + " LIMIT " + std::to_string(kLinesPerPage) + " OFFSET " +
                     std::to_string(page.offset()) +
                     ") page STRAIGHT_JOIN receipt_item ri ON ri.id = page.id STRAIGHT_JOIN receipt r ON r.id = "
                     "ri.receipt_id STRAIGHT_JOIN `user` u ON u.id = r.user_id" +
                     order,
                 where.params())) {
      // The receipt_ aliases are copied into the line and then erased, so ReceiptItem holds only
      // the receipt_item columns.
      Json item = row_json(row);
      Json line{{"order_code", item["receipt_order_code"]},
                {"created_at", item["receipt_created_at"]},
                {"username", item["receipt_username"]}};
      for (const char* extra : {"receipt_order_code", "receipt_created_at", "receipt_username", "receipt_line_amount"})
        item.erase(extra);
      // Only the shown rows are added, so total_returned_amount is this page's sum, not the sum
      // over the whole filter.
      const double value = sum_value(row["receipt_line_amount"]);
      amount.add(value);
      line["ReceiptItem"] = std::move(item);
      line["amount_text"] = money_text(value);
      line["price_text"] = unit_price_text(row["price"].as_double());
      line["is_cancelled"] = row["status"].as_string() == "cancelled";
      lines.push_back(std::move(line));
    }
  }
  Json users_stats = cashier_returns(s);
  s.rollback();

  // This is the number of rows on this page. page.total holds the full count.
  const long long count = static_cast<long long>(lines.size());
  Json pagination{{"items", lines},
                  {"page", page.number},
                  {"per_page", kLinesPerPage},
                  {"pages", page.pages()},
                  {"total", page.total},
                  {"has_prev", page.has_prev()},
                  {"has_next", page.has_next()}};
  Json values{{"returned_items", lines},
              {"pagination", pagination},
              {"total_returned_amount", amount.value()},
              {"total_returned_items", count},
              {"users_stats", users_stats},
              {"permissions", req.session.permissions()}};

  // The figures are serialised before any *_text fields are added, without permissions, and
  // without the items that returned_items already carries.
  Json figures = values;
  figures.erase("permissions");
  figures["pagination"].erase("items");
  values["report_json"] = figures.dump();

  // The chart is built from the raw users_stats figures, before the text fields are added to them.
  values["returns_chart"] = total_rows(values["users_stats"], "username", "total_items", "total_amount").chart.dump();
  for (Json& u : values["users_stats"]) u["total_amount_text"] = money_text(u["total_amount"].get<double>());
  values["total_returned_amount_text"] = money_text(amount.value());
  values["has_returned_items"] = count > 0;
  values["has_users_stats"] = !values["users_stats"].empty();
  values["filters"] = submitted_filters(q, kFilters);
  values["page_links"] = page_links(page, "/reports/return-products", q, kFilters);
  return core::render_template(req, "reports/return_products.html", std::move(values));
}

}  // namespace pos::reports

#undef FROM_LINES
#undef FROM_RECEIPTS
#undef RETURNED
