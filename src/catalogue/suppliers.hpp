/*
 * Declares the supplier add and delete handlers that the catalogue hub's routes call.
 */
#pragma once
#include "core/app.hpp"

namespace pos::catalogue {
http::Response products_management_add_supplier(http::Request& req);
http::Response products_management_delete_supplier(http::Request& req);
}  // namespace pos::catalogue
