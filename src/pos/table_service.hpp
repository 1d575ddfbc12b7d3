#pragma once
// The table-service page and the routes its script calls: open carts, saving a
// table's cart, checkout, the tables' status and counts.
#include "platform/http/http.hpp"

namespace pos {

http::Response pos_page(http::Request& req);  // endpoint `pos`
http::Response get_cart_items(http::Request& req);
// Every open table's lines and every table's revision, for a screen catching up.
http::Response get_tables_state(http::Request& req);
http::Response save_cart(http::Request& req);
http::Response checkout(http::Request& req);
http::Response get_table_status(http::Request& req);
http::Response get_table_statistics(http::Request& req);

// The read-only stock checks of the table and counter pages.
http::Response check_stock(http::Request& req);
http::Response check_stock_american(http::Request& req);

}  // namespace pos
