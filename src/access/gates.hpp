#pragma once
// Server-side permission gates. Pages and reads stay open as their routes say;
// writes check their area's flag before the body or the database is read, and
// refuse with status 403 in the shape of the route's own answers.
#include <string_view>

#include "core/app.hpp"

namespace pos::access {

// The session's copy of one flag; a missing mapping or flag is false.
bool has_permission(const http::Request& req, std::string_view flag);

// Catalogue writes.
bool may_manage_products(const http::Request& req);
bool may_manage_suppliers(const http::Request& req);   // or may_manage_products
bool may_manage_categories(const http::Request& req);  // or may_manage_products

// The refusal: plain "Access denied", {"error": "Access denied"}, or
// {"success": false, "error": "Access denied"}, each with status 403.
http::Response access_denied_text();
http::Response access_denied_json();
http::Response access_denied_failure();

}  // namespace pos::access
