#pragma once
// The report pages besides the dashboard and the sales report.
#include "core/app.hpp"

namespace pos::reports {

http::Response return_products_report(http::Request& req);
http::Response stock_management(http::Request& req);
http::Response daily_product_sales(http::Request& req);
http::Response supplier_purchases(http::Request& req);
http::Response get_supplier_purchases(http::Request& req);

}  // namespace pos::reports
