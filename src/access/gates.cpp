/*
 * Permission checks read only the session's copy of the flags, and the three refusal builders
 * differ only in body shape, all with status 403.
 */
#include "access/gates.hpp"

namespace pos::access {

bool has_permission(const http::Request& req, std::string_view flag) { return req.session.permission(flag); }

bool may_manage_products(const http::Request& req) { return has_permission(req, "can_manage_products"); }

// Holding can_manage_products alone is enough for suppliers and categories too.
bool may_manage_suppliers(const http::Request& req) {
  return has_permission(req, "can_manage_suppliers") || may_manage_products(req);
}

bool may_manage_categories(const http::Request& req) {
  return has_permission(req, "can_manage_categories") || may_manage_products(req);
}

http::Response access_denied_text() { return http::Response::text("Access denied", 403); }

http::Response access_denied_json() { return http::Response::json(Json{{"error", "Access denied"}}, 403); }

http::Response access_denied_failure() {
  return http::Response::json(Json{{"success", false}, {"error", "Access denied"}}, 403);
}

}  // namespace pos::access
