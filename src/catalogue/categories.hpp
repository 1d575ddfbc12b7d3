/*
 * Declares the category handlers: add, delete, read one category's details, and edit.
 */
#pragma once
#include "core/app.hpp"

namespace pos::catalogue {
http::Response products_management_add_category(http::Request& req);
http::Response products_management_delete_category(http::Request& req);
http::Response get_category_details(http::Request& req);
http::Response edit_category(http::Request& req);
}  // namespace pos::catalogue
