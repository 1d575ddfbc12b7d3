#pragma once
// Stock counts (the count page and sheet, recording a count, the report) and
// damaged goods. Every count and write-off moves a product's own stock only.
#include "core/app.hpp"

namespace pos::stock {

http::Response inventory_count(http::Request& req);
http::Response export_count(http::Request& req);
http::Response import_count(http::Request& req);
http::Response save_count(http::Request& req);
http::Response inventory_report(http::Request& req);

http::Response damaged_products(http::Request& req);
http::Response add_damaged_product(http::Request& req);

}  // namespace pos::stock
