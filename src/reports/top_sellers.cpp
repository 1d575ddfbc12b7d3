/*
 * Answers two data requests. The first gives the month's top seller as a name, sales and month
 * record, falling back to fixed names when nobody sold or the lookup throws. The second gives the
 * best-selling products chart as JSON, optionally limited to a category id parsed from the path.
 * Text that is not a whole number yields an empty chart.
 */
#include "reports/top_sellers.hpp"

#include <charconv>
#include <optional>

#include "platform/util/log.hpp"
#include "reports/figures.hpp"

namespace pos::reports {

namespace {

Json top_performer_record(std::string name, double sales, const LocalDate& today) {
  // today.month runs from 1 to 12, so it is shifted to index 0 to 11.
  return Json{{"name", std::move(name)}, {"sales", sales}, {"month", kMonthNames[today.month - 1]}};
}

// A whole number written in plain digits, with an optional minus sign.
std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Text must be digits only, apart from an optional minus sign. "12a", "+5" and "" are all
  // rejected.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

Json get_top_performer_for_current_month(db::Session& s) {
  const LocalDate today = local_today();
  try {
    auto best = top_seller(s, month_span(today.year, today.month));
    if (!best) return top_performer_record("Sales Zero", 0, today);
    return top_performer_record(best->username, best->sales, today);
  } catch (const std::exception& e) {
    log_line("Error getting top performer: ", e.what());
    return top_performer_record("Erorr", 0, today);
  }
}

http::Response get_top_products(http::Request& req) {
  try {
    BestSellerFilter filter;
    if (auto it = req.path_text.find("category_id"); it != req.path_text.end()) {
      filter.category_id = whole_number(it->second);
      // Text that is no number names no category: nothing sold under it.
      if (!filter.category_id) return http::Response::json(ChartData{}.to_json());
    }
    // The chart is read within one snapshot, which the rollback ends.
    begin_consistent_snapshot(*req.db);
    ChartData chart = best_sellers(*req.db, filter);
    req.db->rollback();
    return http::Response::json(chart.to_json());
  } catch (const std::exception& e) {
    return http::Response::json(Json{{"error", core::answer_text(e)}}, 500);
  }
}

}  // namespace pos::reports
