#pragma once
// The sums the dashboard and its JSON handlers read from receipts, purchases
// and products. Every figure is computed by the database; dates are the
// server's local calendar, compared with the stored date-times as they are.
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/sales.hpp"
#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

namespace pos::reports {

struct LocalDate {
  int year = 0;
  unsigned month = 0;  // 1..12
  unsigned day = 0;
};
LocalDate local_today();

// Half-open range [from, to) of stored date-times, as text the database compares.
struct Span {
  std::string from;
  std::string to;
};
Span day_span(const LocalDate& day);
Span month_span(int year, unsigned month);
Span year_span(int year);

inline constexpr std::array<const char*, 12> kMonthNames = {"January",   "February", "March",    "April",
                                                            "May",       "June",     "July",     "August",
                                                            "September", "October",  "November", "December"};

struct DayFigures {
  double net_sales = 0;         // receipts not cancelled: total - cancelled_amount
  double purchases = 0;         // purchases not cancelled: total
  double cancelled_amount = 0;  // every receipt of the day, cancelled ones included
};
DayFigures day_figures(db::Session& s, const Span& day);

// Stock at cost over every product, ingredients and composite products included.
double inventory_value(db::Session& s);

// January first; a month without rows holds 0.
struct MonthlyFigures {
  std::array<double, 12> sales{};
  std::array<double, 12> purchases{};
};
MonthlyFigures monthly_figures(db::Session& s, int year);

// Names with their summed quantities, best first, at most ten.
struct ChartData {
  std::vector<std::string> labels;
  std::vector<double> data;
  Json to_json() const;
};
struct BestSellerFilter {
  bool skip_cancelled_lines = false;
  std::optional<long long> category_id;  // keep names that a product of this category bears
};
// Reads in steps: call it within begin_consistent_snapshot.
ChartData best_sellers(db::Session& s, const BestSellerFilter& filter);

// A cancelled line with the receipt it belongs to.
struct CancelledLine {
  model::ReceiptItem item;
  std::string order_code;
  long long table_number = 0;
};
// Lines whose cancellation falls in the span, the latest cancellation first.
std::vector<CancelledLine> lines_cancelled_in(db::Session& s, const Span& span);

// Categories holding at least one product that is not an ingredient: [{id, name, description}, ...].
Json categories_of_sellable_products(db::Session& s);

struct SellerSales {
  std::string username;
  double sales = 0;
};
// The user whose receipts of the span bring the highest net sales; none when nobody sold.
std::optional<SellerSales> top_seller(db::Session& s, const Span& span);

// Ends the request's transaction (nothing is written yet) and opens a
// read-only one in which every query sees the same committed state, so that
// figures read one after another add up while sales go on.
void begin_consistent_snapshot(db::Session& s);

// "1,234.50": two decimals with grouped thousands, as the pages show money;
// a figure beyond what a page shows (or not finite) as kUnshowableFigure.
std::string money_text(double amount);
// A unit price as the receipt shows it, two to four decimals ("19.995",
// "1,234.50"), with grouped thousands; beyond what a page shows as above.
std::string unit_price_text(double price);

// Adds amounts as the pages show them, each in whole cents, so that a total
// is exactly the sum of its rows; one amount that cannot be shown makes the
// total so too (NaN).
class ShownTotal {
 public:
  void add(double amount);
  double value() const;

 private:
  __int128 cents_ = 0;
  bool unshowable_ = false;
};

// SQL of SUM(term) over a group that can neither overflow nor fail, whatever
// the rows hold: NULL (a figure that cannot be shown) when a row's factor
// is beyond kLargestShownFigure, 0 over no rows. `factors` are the columns
// the term is made of.
std::string checked_sum(std::string_view term, std::initializer_list<std::string_view> factors);
// The same for one row: the term, or NULL when a factor is beyond the bound.
std::string checked_value(std::string_view term, std::initializer_list<std::string_view> factors);
// A checked sum as read back: NaN for its NULL, which money_text shows as such.
double sum_value(const db::Value& value);

// SQL of a sold line's amount as its receipt charged it (pos::line_cents):
// the unit price read to ten decimals and kept to four, times the quantity,
// rounded once to cents, ties away from zero. It is a DECIMAL, so its sums
// are exact; the factors are to be checked as above.
std::string line_amount_sql(std::string_view price, std::string_view quantity);

}  // namespace pos::reports
