/*
 * Permission checks over the session's flags, where the product flag also grants supplier and
 * category management. The two refusal builders answer 403, one as plain text and one as a JSON
 * error object.
 */
#include "catalogue/gates.hpp"

namespace pos::catalogue {

bool may_manage_products(const http::Request& req) { return req.session.permission("can_manage_products"); }

bool may_manage_suppliers(const http::Request& req) {
  return req.session.permission("can_manage_suppliers") || may_manage_products(req);
}

bool may_manage_categories(const http::Request& req) {
  return req.session.permission("can_manage_categories") || may_manage_products(req);
}

http::Response access_denied_text() { return http::Response::text("Access denied", 403); }

http::Response access_denied_json() { return http::Response::json(Json{{"error", "Access denied"}}, 403); }

}  // namespace pos::catalogue
