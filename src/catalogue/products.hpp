#pragma once
#include "core/app.hpp"

namespace pos::catalogue {
// One product at a time, from the catalogue hub: add with its recipe, details,
// the edit page, price and recipe update, deletion.
http::Response products_management_add_product(http::Request& req);
http::Response get_product_details(http::Request& req);
http::Response products_management_edit_product(http::Request& req);
http::Response update_product(http::Request& req);
http::Response delete_product(http::Request& req);
}  // namespace pos::catalogue
