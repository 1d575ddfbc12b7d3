#pragma once
// Who may change the catalogue. Pages and reads stay open to every signed-in
// user; writes need a flag, checked before anything is read.
#include "core/app.hpp"

namespace pos::catalogue {

bool may_manage_products(const http::Request& req);
bool may_manage_suppliers(const http::Request& req);   // or may_manage_products
bool may_manage_categories(const http::Request& req);  // or may_manage_products

// The refusal in the shape of the route: plain text, or a JSON error object.
http::Response access_denied_text();
http::Response access_denied_json();

}  // namespace pos::catalogue
