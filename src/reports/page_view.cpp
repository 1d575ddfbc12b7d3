/*
 * Turns a report's query and rows into what its template needs: the submitted filters echoed back,
 * links keeping the non-empty filters, a window of page links, rows as JSON, totals with a bar
 * chart, and the figures as one JSON text. page_links builds every URL through link_with, and
 * total_rows sums amounts through ShownTotal.
 */
#include "reports/page_view.hpp"

#include <algorithm>

#include "reports/figures.hpp"

namespace pos::reports {

Json submitted_filters(const http::MultiMap& query, std::initializer_list<const char*> names) {
  Json out = Json::object();
  for (const char* name : names) out[name] = query.get_or(name);
  return out;
}

std::string link_with(std::string_view path, const http::MultiMap& query, std::initializer_list<const char*> names,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string url(path);
  char sep = '?';
  auto add = [&](std::string_view name, std::string_view value) {
    url += sep;
    url += http::url_encode(name);
    url += '=';
    url += http::url_encode(value);
    sep = '&';
  };
  for (const char* name : names) {
    std::string value = query.get_or(name);
    if (!value.empty()) add(name, value);
  }
  // Extra pairs follow the filters, e.g. path /sales with from=a and an empty to gives
  // /sales?from=a&page=3.
  for (const auto& [name, value] : extra) add(name, value);
  return url;
}

Json page_links(const Page& page, std::string_view path, const http::MultiMap& query,
                std::initializer_list<const char*> filters) {
  auto url = [&](long long n) { return link_with(path, query, filters, {{"page", std::to_string(n)}}); };
  const long long pages = page.pages();
  // The bar shows when there is more than one page or the requested page does not exist.
  Json out{{"show", pages > 1 || !page.exists()}, {"links", Json::array()}};
  // A previous link from past the end goes to the last page, e.g. page 9 of 4 links to 4, and to 1
  // when there are no pages.
  if (page.has_prev()) out["prev_url"] = url(std::min(page.number - 1, std::max(pages, 1LL)));
  if (page.has_next()) out["next_url"] = url(page.number + 1);
  if (pages == 0) return out;
  // Up to five links centred on the current page, clamped to 1..pages: page 5 of 8 gives 3..7,
  // page 1 gives 1..3.
  const long long shown = std::min(page.number, pages);
  const long long first = std::max(1LL, shown - 2);
  const long long last = std::min(pages, shown + 2);
  for (long long n = first; n <= last; ++n)
    out["links"].push_back(Json{{"number", n}, {"url", url(n)}, {"current", n == page.number}});
  return out;
}

Json row_json(const db::Row& row) {
  Json out = Json::object();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const auto& storage = row[i].storage();
    Json& cell = out[row.columns()[i]];
    if (auto n = std::get_if<long long>(&storage)) cell = *n;
    else if (auto d = std::get_if<double>(&storage)) cell = *d;
    else if (auto t = std::get_if<std::string>(&storage)) cell = *t;
    else cell = nullptr;
  }
  return out;
}

RowTotals total_rows(const Json& rows, const char* label_key, const char* count_key, const char* amount_key,
                     std::size_t bars) {
  RowTotals totals;
  ShownTotal amount;
  std::vector<std::string> labels;
  std::vector<double> data;
  for (const Json& row : rows) {
    totals.count += row[count_key].get<long long>();
    amount.add(row[amount_key].get<double>());
    // bars limits only the chart; count and amount cover every row.
    if (labels.size() < bars) {
      labels.push_back(row[label_key].get<std::string>());
      data.push_back(row[amount_key].get<double>());
    }
  }
  // The amount is NaN when any row's amount could not be shown.
  totals.amount = amount.value();
  totals.chart = chart_series(std::move(labels), std::move(data));
  return totals;
}

void attach_figures(Json& values) {
  // A copy, so permissions stay in values for the template.
  Json figures = values;
  figures.erase("permissions");
  values["report_json"] = figures.dump();
}

Json chart_series(std::vector<std::string> labels, std::vector<double> data) {
  return Json{{"labels", std::move(labels)}, {"data", std::move(data)}};
}

}  // namespace pos::reports
