#pragma once
// Corrections: taking a saved line off a table's cart with a manager's
// password, and cancelling or taking back what a receipt sold.
#include "platform/http/http.hpp"

namespace pos {

http::Response delete_saved_product(http::Request& req);
http::Response cancel_receipt_item(http::Request& req);
http::Response cancel_receipt(http::Request& req);
http::Response return_receipt_item(http::Request& req);

}  // namespace pos
