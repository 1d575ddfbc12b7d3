/*
 * Declares the hand-entry ingredient handlers: add, read details, edit and delete.
 */
#pragma once
#include "core/app.hpp"

namespace pos::catalogue {
http::Response products_management_add_ingredient(http::Request& req);
http::Response get_ingredient_details(http::Request& req);
http::Response edit_ingredient(http::Request& req);
http::Response products_management_delete_ingredient(http::Request& req);
}  // namespace pos::catalogue
