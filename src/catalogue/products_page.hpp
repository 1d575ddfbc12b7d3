#pragma once
#include "core/app.hpp"

namespace pos::catalogue {
// The stock keeper's products page: the catalogue's lists and a form that adds
// a product or an ingredient, with recipe lines for a product.
http::Response manage_products(http::Request& req);
}  // namespace pos::catalogue
