#pragma once
// The sales report and its spreadsheet export, which select receipts alike.
#include "core/app.hpp"
#include "shared/filters.hpp"

namespace pos::reports {

http::Response sales_report(http::Request& req);
http::Response export_sales_excel(http::Request& req);

// The receipts listed by the report and exported: the date-time range of
// `start_date`/`end_date` on created_at, and the `order_code` search (alias r).
Conditions receipt_listing_filter(const http::MultiMap& query);

// A receipt row read as "r.*, u.username", with every column.
Json receipt_row(const db::Row& row);

}  // namespace pos::reports
