#pragma once
// Counter service: a sale without a dining table. The cart lives in the page;
// the server checks the cart's stock, records the sale with the money it works
// out itself, and shows the counter receipt.
#include "platform/http/http.hpp"

namespace pos {

http::Response american_service(http::Request& req);    // the counter page
http::Response save_cart_american(http::Request& req);  // checks the cart's stock, keeps nothing
http::Response checkout_american(http::Request& req);
http::Response receipt_american(http::Request& req);

}  // namespace pos
