#pragma once
// What every report page hands its template besides its figures: the
// filters as submitted (so the form keeps them), page links that keep the
// filters, chart data and the figures as one JSON text for scripts and tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "shared/filters.hpp"

namespace pos::reports {

// {name: value as submitted} for each named query value ("" when absent).
Json submitted_filters(const http::MultiMap& query, std::initializer_list<const char*> names);

// `path` + "?" + the named query values that are non-empty, then `extra`.
std::string link_with(std::string_view path, const http::MultiMap& query, std::initializer_list<const char*> names,
                      const std::vector<std::pair<std::string, std::string>>& extra = {});

// {show, prev_url, next_url, links: [{number, url, current}]}: a few pages
// around the current one, each link keeping the filters.
Json page_links(const Page& page, std::string_view path, const http::MultiMap& query,
                std::initializer_list<const char*> filters);

// Every column of a row under its name: numbers as numbers, NULL as null,
// texts (date-times included) as texts.
Json row_json(const db::Row& row);

// A list's totals: the sum of a whole-number column and of an amount column,
// and a bar chart of the amounts by label over the first `bars` rows.
struct RowTotals {
  long long count = 0;
  double amount = 0;
  Json chart;
};
RowTotals total_rows(const Json& rows, const char* label_key, const char* count_key, const char* amount_key,
                     std::size_t bars = SIZE_MAX);

// Sets `report_json`: the values without `permissions`, as one JSON text for
// the page's scripts and the tests.
void attach_figures(Json& values);

// {labels, data}: one series for a bar chart.
Json chart_series(std::vector<std::string> labels, std::vector<double> data);

}  // namespace pos::reports
