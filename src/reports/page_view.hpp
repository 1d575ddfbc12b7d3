#pragma once
// What every report page hands its template besides its figures: the
// filters as submitted (so the form keeps them), page links that keep the
// filters, chart data and the figures as one JSON text for scripts and tests.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "reports/filters.hpp"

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

// {labels, data}: one series for a bar chart.
Json chart_series(std::vector<std::string> labels, std::vector<double> data);

}  // namespace pos::reports
