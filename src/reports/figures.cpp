#include "reports/figures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/bounds.hpp"
#include "platform/util/cents.hpp"
#include "shared/formats.hpp"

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
    if (m >= 1 && m <= 12) out[static_cast<std::size_t>(m - 1)] = sum_value(row["amount"]);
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
  auto sales = s.query_one("SELECT " + checked_sum("CASE WHEN " RECEIPT_COUNTS " THEN " NET_AMOUNT " END",
                                                   {"r.total", "r.cancelled_amount"}) +
                               " AS net_sales, " + checked_sum("r.cancelled_amount", {"r.cancelled_amount"}) +
                               " AS cancelled FROM receipt r WHERE r.created_at >= ? AND r.created_at < ?",
                           {day.from, day.to});
  f.net_sales = sum_value((*sales)["net_sales"]);
  f.cancelled_amount = sum_value((*sales)["cancelled"]);
  f.purchases = sum_value(s.scalar("SELECT " + checked_sum("p.total", {"p.total"}) +
                                       " FROM purchase p WHERE p.date >= ? AND p.date < ? AND " PURCHASE_COUNTS,
                                   {day.from, day.to}));
  return f;
}

double inventory_value(db::Session& s) {
  return sum_value(
      s.scalar("SELECT " + checked_sum("stock_quantity * cost_price", {"stock_quantity", "cost_price"}) + " FROM product"));
}

MonthlyFigures monthly_figures(db::Session& s, int year) {
  const Span y = year_span(year);
  MonthlyFigures f;
  fill_months(
      s.query("SELECT MONTH(r.created_at) AS m, " + checked_sum(NET_AMOUNT, {"r.total", "r.cancelled_amount"}) +
                  " AS amount FROM receipt r WHERE r.created_at >= ? AND r.created_at < ? AND " RECEIPT_COUNTS
                  " GROUP BY MONTH(r.created_at)",
              {y.from, y.to}),
      f.sales);
  fill_months(s.query("SELECT MONTH(p.date) AS m, " + checked_sum("p.total", {"p.total"}) +
                          " AS amount FROM purchase p WHERE p.date >= ? AND p.date < ? AND " PURCHASE_COUNTS
                          " GROUP BY MONTH(p.date)",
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

namespace {

struct NameQuantity {
  double quantity = 0;
  long long lines = 0;
};

// Quantities per name as written (byte for byte, so "tea" and "TEA" are two
// products), lines of cancelled receipts left out. Reading every line through
// its receipt costs the whole history twice over; instead every line is summed
// per name in the order of ix_receipt_item_name (the index alone, no table of
// groups), the few names written in more than one way are summed again apart,
// and the lines of the cancelled receipts, found from those receipts, are taken
// off. Needs a consistent snapshot, so the three reads see the same sales.
std::map<std::string, NameQuantity> quantities_by_name(db::Session& s, bool skip_cancelled_lines) {
  const std::string counted_lines = skip_cancelled_lines ? "NOT (ri.status <=> 'cancelled')" : "1 = 1";
  std::map<std::string, NameQuantity> names;
  std::vector<std::string> written_apart;
  for (const auto& row : s.query("SELECT ri.product_name AS name, SUM(ri.quantity) AS quantity, COUNT(*) AS n, "
                                 "MIN(BINARY ri.product_name) = MAX(BINARY ri.product_name) AS one_form "
                                 "FROM receipt_item ri WHERE " +
                                 counted_lines + " GROUP BY ri.product_name")) {
    if (row["one_form"].as_int())
      names[row["name"].as_string()] = {row["quantity"].as_double(), row["n"].as_int()};
    else
      written_apart.push_back(row["name"].as_string());
  }
  for (const std::string& name : written_apart)
    for (const auto& row : s.query("SELECT MIN(ri.product_name) AS name, SUM(ri.quantity) AS quantity, COUNT(*) AS n "
                                   "FROM receipt_item ri WHERE ri.product_name = ? AND " +
                                       counted_lines + " GROUP BY BINARY ri.product_name",
                                   {name}))
      names[row["name"].as_string()] = {row["quantity"].as_double(), row["n"].as_int()};
  for (const auto& row : s.query("SELECT MIN(ri.product_name) AS name, SUM(ri.quantity) AS quantity, COUNT(*) AS n "
                                 "FROM receipt r STRAIGHT_JOIN receipt_item ri ON ri.receipt_id = r.id "
                                 "WHERE r.status = 'cancelled' AND " +
                                 counted_lines + " GROUP BY BINARY ri.product_name")) {
    auto found = names.find(row["name"].as_string());
    if (found == names.end()) continue;  // not possible within one snapshot
    found->second.quantity -= row["quantity"].as_double();
    found->second.lines -= row["n"].as_int();
    if (found->second.lines <= 0) names.erase(found);
  }
  return names;
}

}  // namespace

ChartData best_sellers(db::Session& s, const BestSellerFilter& filter) {
  std::map<std::string, NameQuantity> names = quantities_by_name(s, filter.skip_cancelled_lines);
  if (filter.category_id) {
    // A name counts when a product of the category bears it exactly.
    std::set<std::string> borne;
    for (const auto& row : s.query("SELECT name FROM product WHERE category_id = ?", {*filter.category_id}))
      borne.insert(row["name"].as_string());
    std::erase_if(names, [&](const auto& entry) { return !borne.count(entry.first); });
  }
  std::vector<std::pair<std::string, double>> ranked;
  for (const auto& [name, sold] : names) ranked.emplace_back(name, sold.quantity);
  // Largest first; equal quantities in the order of their names.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > 10) ranked.resize(10);
  ChartData chart;
  for (auto& [name, quantity] : ranked) {
    chart.labels.push_back(std::move(name));
    chart.data.push_back(quantity);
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
  // Summed per seller from the span's receipts first: driven from the few
  // users, the database read every receipt of each.
  auto row = s.query_one("SELECT u.username, t.sales FROM (SELECT r.user_id, " +
                             checked_sum(NET_AMOUNT, {"r.total", "r.cancelled_amount"}) +
                             " AS sales FROM receipt r WHERE r.created_at >= ? AND r.created_at < ? AND " RECEIPT_COUNTS
                             " GROUP BY r.user_id) t STRAIGHT_JOIN `user` u ON u.id = t.user_id "
                             "ORDER BY t.sales DESC LIMIT 1",
                         {span.from, span.to});
  if (!row) return std::nullopt;
  return SellerSales{(*row)["username"].as_string(), sum_value((*row)["sales"])};
}

void begin_consistent_snapshot(db::Session& s) {
  s.rollback();
  // Connections read committed by default; this applies to the next transaction only.
  s.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  s.exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

namespace {

// True for a row whose factor is beyond what a page shows.
std::string beyond_shown(std::initializer_list<std::string_view> factors) {
  std::string over = "(";
  for (std::string_view factor : factors) {
    if (over.size() > 1) over += " OR ";
    over += "ABS(" + std::string(factor) + ") > 1e15";
  }
  over += ")";
  static_assert(kLargestShownFigure == 1e15, "the bound written into checked sums");
  return over;
}

}  // namespace

std::string checked_sum(std::string_view term, std::initializer_list<std::string_view> factors) {
  const std::string over = beyond_shown(factors);
  // The term of a row beyond the bound is never computed, so no product of
  // huge factors overflows; the group's MAX tells that one was there.
  return "IF(MAX(" + over + "), NULL, COALESCE(SUM(IF(" + over + ", 0, " + std::string(term) + ")), 0))";
}

std::string checked_value(std::string_view term, std::initializer_list<std::string_view> factors) {
  return "IF(" + beyond_shown(factors) + ", NULL, " + std::string(term) + ")";
}

std::string line_amount_sql(std::string_view price, std::string_view quantity) {
  // The cast reads the DOUBLE's shortest decimal form to ten places, as the
  // cents helper reads its binary value, and DECIMAL's ROUND goes half away
  // from zero; ROUND of the DOUBLE product gives 59.98 for 19.995 x 3.
  return "ROUND(ROUND(CAST(" + std::string(price) + " AS DECIMAL(30, 10)), 4) * " + std::string(quantity) + ", 2)";
}

double sum_value(const db::Value& value) {
  return value.is_null() ? std::numeric_limits<double>::quiet_NaN() : value.as_double();
}

namespace {

// Thousands grouped in a figure's whole part: "-1234567.891" -> "-1,234,567.891".
std::string grouped(const std::string& plain) {
  const std::size_t sign = plain.front() == '-' ? 1 : 0;
  const std::size_t point = std::min(plain.find('.'), plain.size());
  std::string out = plain.substr(0, sign);
  for (std::size_t i = sign; i < point; ++i) {
    if (i > sign && (point - i) % 3 == 0) out += ',';
    out += plain[i];
  }
  return out + plain.substr(point);
}

}  // namespace

std::string money_text(double amount) {
  // The cents every other page shows, with the thousands grouped.
  const std::string plain = pos::money_text(amount);
  return showable_figure(amount) ? grouped(plain) : plain;
}

std::string unit_price_text(double price) {
  // A double holds no ten-thousandths of a price this large: its cents then.
  if (!(std::fabs(price) < 1e14)) return money_text(price);
  return grouped(pos::unit_price_text(price));
}

void ShownTotal::add(double amount) {
  if (showable_figure(amount))
    cents_ += to_cents(amount);
  else
    unshowable_ = true;
}

double ShownTotal::value() const {
  return unshowable_ ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(cents_) / 100;
}

}  // namespace pos::reports

#undef RECEIPT_COUNTS
#undef PURCHASE_COUNTS
#undef NET_AMOUNT
