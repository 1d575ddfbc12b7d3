/*
 * Builds the sales report page. After a permission check it reads, inside one consistent snapshot,
 * the totals over the date-time range, the cancelled lines per seller, the count and one page of
 * receipts matching the range plus any order code, the per-seller statistics and all users. A
 * rollback then closes the snapshot. Sums holds one set of the kSums aggregate columns, used both
 * for the whole range and for each seller's row. receipt_listing_filter and receipt_row are shared
 * with the spreadsheet export, so both select and show receipts alike. add_page_texts finally adds
 * the display strings that the template needs.
 */
#include "reports/sales.hpp"

#include <algorithm>
#include <map>

#include "access/gates.hpp"
#include "reports/figures.hpp"
#include "reports/page_view.hpp"

namespace pos::reports {

namespace {

// Receipts per page. Also the most ids the page subquery fetches.
constexpr long long kReceiptsPerPage = 50;

// A receipt without a status was never cancelled; a missing amount took nothing back.
#define CANCELLED_RECEIPT "COALESCE(r.status IN ('cancelled', 'partially_cancelled'), 0)"
// cancelled_receipts counts receipts whose status is cancelled or partially_cancelled. The outer
// COALESCE makes the sum 0 when no receipt matched.
const std::string kSums = "COUNT(*) AS receipts_count, " + checked_sum("r.subtotal", {"r.subtotal"}) + " AS gross, " +
                         checked_sum("r.discount", {"r.discount"}) + " AS discount, " +
                         checked_sum("r.cancelled_amount", {"r.cancelled_amount"}) +
                         " AS cancelled, COALESCE(SUM(" CANCELLED_RECEIPT "), 0) AS cancelled_receipts";

// cancelled_items is not a kSums column. from_row leaves it 0, and the callers fill it from
// cancelled_lines_by_user.
struct Sums {
  long long receipts_count = 0;
  double gross = 0;
  double discount = 0;
  double cancelled = 0;
  long long cancelled_receipts = 0;
  long long cancelled_items = 0;

  static Sums from_row(const db::Row& row) {
    return {row["receipts_count"].as_int(), sum_value(row["gross"]), sum_value(row["discount"]),
            sum_value(row["cancelled"]), row["cancelled_receipts"].as_int(), 0};
  }
  // For example, gross 100, discount 10 and cancelled 15 give 75.
  double net() const { return gross - discount - cancelled; }
};

const std::initializer_list<const char*> kFilters = {"start_date", "end_date", "order_code"};

}  // namespace

// Unlike the range in sales_report, this also holds the order-code search. It decides only which
// receipts are listed or exported, not the totals.
Conditions receipt_listing_filter(const http::MultiMap& query) {
  Conditions where;
  date_time_range(query).apply(where, "r.created_at");
  apply_order_code_search(where, "r.order_code", query.get_or("order_code"));
  return where;
}

// Optional receipt columns become JSON null when absent. The key "statust" follows the model's
// field name.
Json receipt_row(const db::Row& row) {
  const model::Receipt r = model::Receipt::from_row(row);
  const std::string created = r.created_at.value_or("");
  return Json{{"id", r.id},
              {"order_code", r.order_code},
              {"table_number", r.table_number},
              {"user_id", r.user_id},
              {"subtotal", r.subtotal},
              {"discount", r.discount},
              {"total", r.total},
              {"status", r.status ? Json(*r.status) : Json()},
              {"cancelled_amount", r.cancelled_amount ? Json(*r.cancelled_amount) : Json()},
              {"created_at", r.created_at ? Json(created) : Json()},
              {"statust", r.statust ? Json(*r.statust) : Json()},
              {"service_type", r.service_type},
              {"username", row["username"].as_string()}};
}

namespace {

// Cancelled lines per seller, counted once for the totals and the users alike.
std::map<long long, long long> cancelled_lines_by_user(db::Session& s, const Conditions& range) {
  // Every line is read from the lines; a range of receipts is read from them.
  const char* from = range.empty() ? "receipt_item ri STRAIGHT_JOIN receipt r ON r.id = ri.receipt_id"
                                   : "receipt r STRAIGHT_JOIN receipt_item ri ON ri.receipt_id = r.id";
  // Keyed by user_id. A seller missing from the map had no cancelled lines in the range.
  std::map<long long, long long> counts;
  for (const auto& row : s.query(std::string("SELECT r.user_id, COUNT(*) AS n FROM ") + from +
                                     " WHERE ri.status = 'cancelled' AND " + range.sql() + " GROUP BY r.user_id",
                                 range.params()))
    counts[row["user_id"].as_int()] = row["n"].as_int();
  return counts;
}

Json users_statistics(db::Session& s, const Conditions& range,
                      const std::map<long long, long long>& cancelled_lines) {
  // The receipts of the range first, summed per seller from the covering
  // index before the few sellers are joined: driven from the users, the
  // database would read every receipt of each user.
  Json stats = Json::array();
  // Only sellers with receipts in the range get a row, ordered by user id. Their cancelled line
  // counts come from the map.
  for (const auto& row : s.query("SELECT u.id, u.username, t.* FROM (SELECT r.user_id, " + kSums +
                                     " FROM receipt r WHERE " + range.sql() +
                                     " GROUP BY r.user_id) t STRAIGHT_JOIN `user` u ON u.id = t.user_id ORDER BY u.id",
                                 range.params())) {
    Sums sums = Sums::from_row(row);
    auto found = cancelled_lines.find(row["id"].as_int());
    sums.cancelled_items = found == cancelled_lines.end() ? 0 : found->second;
    stats.push_back(Json{{"username", row["username"].as_string()},
                         {"total_sales", sums.net()},
                         {"gross_sales", sums.gross},
                         {"receipts_count", sums.receipts_count},
                         {"total_discount", sums.discount},
                         {"total_cancelled_amount", sums.cancelled},
                         {"cancelled_receipts", sums.cancelled_receipts},
                         {"cancelled_items", sums.cancelled_items}});
  }
  return stats;
}

// Every user, unfiltered by the range.
Json all_users(db::Session& s) {
  Json users = Json::array();
  for (const auto& row : s.query("SELECT id, username FROM `user` ORDER BY id"))
    users.push_back(Json{{"id", row["id"].as_int()}, {"username", row["username"].as_string()}});
  return users;
}

// Display texts beside the raw values; mustache cannot format numbers.
void add_page_texts(Json& values) {
  for (const char* key : {"total_sales", "gross_total_sales", "average_receipt", "total_discount",
                          "total_cancelled_amount"})
    values[std::string(key) + "_text"] = money_text(values[key].get<double>());
  for (Json& r : values["receipts"]) {
    for (const char* key : {"subtotal", "discount", "total"})
      r[std::string(key) + "_text"] = money_text(r[key].get<double>());
    // A null cancelled_amount is shown as 0.
    r["cancelled_amount_text"] = money_text(r["cancelled_amount"].is_number() ? r["cancelled_amount"].get<double>() : 0);
    const std::string status = r["status"].is_string() ? r["status"].get<std::string>() : "";
    // Any status other than cancelled or partially_cancelled, including none, gets the third text.
    r["status_text"] = status == "cancelled" ? "ملغاة" : status == "partially_cancelled" ? "ملغاة جزئياً" : "مكتملة";
    const std::string created = r["created_at"].is_string() ? r["created_at"].get<std::string>() : "";
    // This assumes created_at starts with the day in characters 0–9 and hh:mm in characters 11–15.
    // A text of 11 characters or fewer gives an empty time.
    r["created_day"] = created.substr(0, 10);
    r["created_time"] = created.size() > 11 ? created.substr(11, 5) : "";
    r["is_cancelled"] = status == "cancelled";
    r["is_partial"] = status == "partially_cancelled";
    // Table number 0 marks a counter sale.
    r["is_counter"] = r["table_number"].get<long long>() == 0;
  }
  // The chart uses the raw per-seller figures, before the text fields below are added.
  values["users_chart"] =
      total_rows(values["users_stats"], "username", "receipts_count", "total_sales").chart.dump();
  for (Json& u : values["users_stats"])
    for (const char* key : {"total_sales", "gross_sales", "total_discount", "total_cancelled_amount"})
      u[std::string(key) + "_text"] = money_text(u[key].get<double>());
  values["has_receipts"] = !values["receipts"].empty();
  values["has_users_stats"] = !values["users_stats"].empty();
}

}  // namespace

http::Response sales_report(http::Request& req) {
  if (!access::has_permission(req, "can_view_reports")) return access::access_denied_text();
  const http::MultiMap& q = req.query;
  const long long requested_page = page_number(q);
  const std::string order_code = q.get_or("order_code");
  // True only when an order code is given and both date fields are empty.
  const bool order_code_only = !order_code.empty() && q.get_or("start_date").empty() && q.get_or("end_date").empty();

  // The range holds only dates. Totals, cancelled counts and seller statistics ignore the order
  // code, while listing adds it.
  Conditions range;
  date_time_range(q).apply(range, "r.created_at");
  const Conditions listing = receipt_listing_filter(q);

  db::Session& s = *req.db;
  begin_consistent_snapshot(s);
  // An aggregate without GROUP BY returns one row even when nothing matches, which the dereference
  // relies on.
  Sums sums = Sums::from_row(*s.query_one("SELECT " + kSums + " FROM receipt r WHERE " + range.sql(), range.params()));
  const auto cancelled_lines = cancelled_lines_by_user(s, range);
  // The per-seller counts add up to the total number of cancelled lines in the range.
  for (const auto& [user, n] : cancelled_lines) sums.cancelled_items += n;

  // Without an order code the listing is the range, already counted.
  const long long listed = order_code.empty()
                               ? sums.receipts_count
                               : s.scalar("SELECT COUNT(*) FROM receipt r WHERE " + listing.sql(), listing.params()).as_int();
  Page page{requested_page, kReceiptsPerPage, listed};
  Json receipts = Json::array();
  if (page.exists()) {
    // The offset comes from a page that exists, never from the query text. The
    // page's ids come from the created_at index alone, counted from whichever end
    // of the listing is nearer (the count is of the same snapshot); only its rows
    // are read.
    const long long shown = std::min(kReceiptsPerPage, page.total - page.offset());
    // Example: with total 1000 and offset 900, shown is 50 and from_end is 50. That is less than
    // 900, so ids are read oldest first with OFFSET 50, giving the same 50 receipts as newest
    // first with OFFSET 900.
    const long long from_end = page.total - page.offset() - shown;
    const bool from_oldest = from_end < page.offset();
    const std::string newest_first = " ORDER BY r.created_at DESC, r.id DESC";
    // r.id breaks ties on created_at in both directions, so both reading orders select the same
    // rows. The outer query always sorts newest first.
    const std::string ids_order = from_oldest ? " ORDER BY r.created_at, r.id" : newest_first;
    for (const auto& row : s.query("SELECT r.*, u.username FROM (SELECT r.id FROM receipt r WHERE " + listing.sql() +
                                       ids_order + " LIMIT " + std::to_string(shown) + " OFFSET " +
                                       std::to_string(from_oldest ? from_end : page.offset()) +
                                       ") page STRAIGHT_JOIN receipt r ON r.id = page.id LEFT JOIN `user` u ON u.id = "
                                       "r.user_id" +
                                       newest_first,
                                   listing.params()))
      receipts.push_back(receipt_row(row));
  }

  // The average is net divided by the receipt count, or 0 when the range has no receipts.
  const double net = sums.net();
  Json values{{"receipts", std::move(receipts)},
              {"total_sales", net},
              {"gross_total_sales", sums.gross},
              {"receipts_count", sums.receipts_count},
              {"average_receipt", sums.receipts_count > 0 ? net / static_cast<double>(sums.receipts_count) : 0.0},
              {"total_pages", page.pages()},
              {"current_page", page.number},
              {"users", all_users(s)},
              {"today_date", local_day().text()},
              {"is_order_code_only_search", order_code_only},
              {"permissions", req.session.permissions()},
              {"total_discount", sums.discount},
              {"total_cancelled_amount", sums.cancelled},
              {"cancelled_receipts", sums.cancelled_receipts},
              {"cancelled_items_count", sums.cancelled_items},
              {"users_stats", users_statistics(s, range, cancelled_lines)}};
  // all_users and users_statistics run while values is built, so they still read from the snapshot
  // this rollback ends.
  s.rollback();

  attach_figures(values);
  add_page_texts(values);
  values["filters"] = submitted_filters(q, kFilters);
  values["page_links"] = page_links(page, "/reports/sales", q, kFilters);
  // The export receives the same filter keys and applies receipt_listing_filter, so it holds the
  // listed receipts.
  values["export_url"] = link_with("/reports/sales/export-excel", q, kFilters);
  return core::render_template(req, "reports/sales.html", std::move(values));
}

}  // namespace pos::reports

#undef CANCELLED_RECEIPT
