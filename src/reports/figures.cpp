#include "reports/figures.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

// SQL fragments, spliced as literals into the statements below.
// A row with no status is not cancelled: `<=>` keeps it where `<>` would drop it.
#define RECEIPT_COUNTS "NOT (r.status <=> 'cancelled')"
#define PURCHASE_COUNTS "NOT (p.status <=> 'cancelled')"
// A missing cancelled amount took nothing back.
#define NET_AMOUNT "r.total - COALESCE(r.cancelled_amount, 0)"

namespace pos::reports {

namespace {

std::string midnight_text(std::chrono::year_month_day d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u 00:00:00", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::chrono::year_month_day ymd(int year, unsigned month, unsigned day) {
  return std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
}

// Month number (1..12) -> sum rows into a January-first array.
void fill_months(const db::Rows& rows, std::array<double, 12>& out) {
  for (const auto& row : rows) {
    long long m = row["m"].as_int();
    if (m >= 1 && m <= 12) out[static_cast<std::size_t>(m - 1)] = row["amount"].as_double();
  }
}

}  // namespace

LocalDate local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

Span day_span(const LocalDate& day) {
  auto start = ymd(day.year, day.month, day.day);
  return {midnight_text(start), midnight_text(std::chrono::sys_days{start} + std::chrono::days{1})};
}

Span month_span(int year, unsigned month) {
  auto start = ymd(year, month, 1);
  return {midnight_text(start), midnight_text(start + std::chrono::months{1})};
}

Span year_span(int year) { return {midnight_text(ymd(year, 1, 1)), midnight_text(ymd(year + 1, 1, 1))}; }

// Ranges on the stored date-time (rather than DATE()/YEAR() of it) let the
// database use the created_at and date indexes.

DayFigures day_figures(db::Session& s, const Span& day) {
  DayFigures f;
  auto sales = s.query_one("SELECT COALESCE(SUM(CASE WHEN " RECEIPT_COUNTS " THEN " NET_AMOUNT
                           " END), 0) AS net_sales, "
                           "COALESCE(SUM(r.cancelled_amount), 0) AS cancelled "
                           "FROM receipt r WHERE r.created_at >= ? AND r.created_at < ?",
                           {day.from, day.to});
  f.net_sales = (*sales)["net_sales"].as_double();
  f.cancelled_amount = (*sales)["cancelled"].as_double();
  f.purchases = s.scalar(
                     "SELECT COALESCE(SUM(p.total), 0) FROM purchase p "
                     "WHERE p.date >= ? AND p.date < ? AND " PURCHASE_COUNTS,
                     {day.from, day.to})
                    .as_double();
  return f;
}

double inventory_value(db::Session& s) {
  return s.scalar("SELECT COALESCE(SUM(stock_quantity * cost_price), 0) FROM product").as_double();
}

MonthlyFigures monthly_figures(db::Session& s, int year) {
  const Span y = year_span(year);
  MonthlyFigures f;
  fill_months(
      s.query("SELECT MONTH(r.created_at) AS m, SUM(" NET_AMOUNT ") AS amount FROM receipt r "
              "WHERE r.created_at >= ? AND r.created_at < ? AND " RECEIPT_COUNTS " GROUP BY MONTH(r.created_at)",
              {y.from, y.to}),
      f.sales);
  fill_months(s.query("SELECT MONTH(p.date) AS m, SUM(p.total) AS amount FROM purchase p "
                      "WHERE p.date >= ? AND p.date < ? AND " PURCHASE_COUNTS " GROUP BY MONTH(p.date)",
                      {y.from, y.to}),
              f.purchases);
  return f;
}

Json ChartData::to_json() const {
  Json out = Json::object();
  out["labels"] = labels;
  out["data"] = data;
  return out;
}

ChartData best_sellers(db::Session& s, const BestSellerFilter& filter) {
  std::string query =
      "SELECT ri.product_name AS name, SUM(ri.quantity) AS total_quantity "
      "FROM receipt_item ri JOIN receipt r ON r.id = ri.receipt_id WHERE " RECEIPT_COUNTS;
  db::Params params;
  if (filter.skip_cancelled_lines) query += " AND NOT (ri.status <=> 'cancelled')";
  if (filter.category_id) {
    // An existence test counts each line once, even when two products of the
    // category share its name.
    query += " AND EXISTS (SELECT 1 FROM product pr WHERE pr.name = ri.product_name AND pr.category_id = ?)";
    params.emplace_back(*filter.category_id);
  }
  query += " GROUP BY ri.product_name ORDER BY total_quantity DESC LIMIT 10";
  ChartData chart;
  for (const auto& row : s.query(query, params)) {
    chart.labels.push_back(row["name"].as_string());
    chart.data.push_back(row["total_quantity"].as_double());
  }
  return chart;
}

std::vector<CancelledLine> lines_cancelled_in(db::Session& s, const Span& span) {
  std::vector<CancelledLine> lines;
  for (const auto& row :
       s.query("SELECT ri.id, ri.receipt_id, ri.product_name, ri.quantity, ri.price, ri.status, ri.cancelled_at, "
               "r.order_code, r.table_number FROM receipt_item ri JOIN receipt r ON r.id = ri.receipt_id "
               "WHERE ri.status = 'cancelled' AND ri.cancelled_at >= ? AND ri.cancelled_at < ? "
               "ORDER BY ri.cancelled_at DESC",
               {span.from, span.to}))
    lines.push_back({model::ReceiptItem::from_row(row), row["order_code"].as_string(), row["table_number"].as_int()});
  return lines;
}

Json categories_of_sellable_products(db::Session& s) {
  Json out = Json::array();
  for (const auto& row :
       s.query("SELECT c.id, c.name, c.description FROM category c WHERE c.id IN "
               "(SELECT DISTINCT p.category_id FROM product p WHERE COALESCE(p.is_ingredient, 0) = 0)"))
    out.push_back(Json{{"id", row["id"].as_int()},
                       {"name", row["name"].as_string()},
                       {"description", row["description"].is_null() ? Json() : Json(row["description"].as_string())}});
  return out;
}

std::optional<SellerSales> top_seller(db::Session& s, const Span& span) {
  auto row = s.query_one("SELECT u.username, SUM(" NET_AMOUNT
                         ") AS sales FROM user u "
                         "JOIN receipt r ON u.id = r.user_id "
                         "WHERE r.created_at >= ? AND r.created_at < ? AND " RECEIPT_COUNTS
                         " GROUP BY u.id, u.username ORDER BY sales DESC LIMIT 1",
                         {span.from, span.to});
  if (!row) return std::nullopt;
  return SellerSales{(*row)["username"].as_string(), (*row)["sales"].as_double()};
}

void begin_consistent_snapshot(db::Session& s) {
  s.rollback();
  // Connections read committed by default; this applies to the next transaction only.
  s.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  s.exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

std::string money_text(double amount) {
  char buf[64];
  // Round first so that -0.004 does not show as "-0.00".
  double rounded = std::round(amount * 100) / 100;
  if (rounded == 0) rounded = 0;
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(rounded));
  std::string digits(buf);
  std::string whole = digits.substr(0, digits.find('.'));
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  return (rounded < 0 ? "-" : "") + grouped + digits.substr(digits.find('.'));
}

}  // namespace pos::reports

#undef RECEIPT_COUNTS
#undef PURCHASE_COUNTS
#undef NET_AMOUNT
