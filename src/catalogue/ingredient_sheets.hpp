#pragma once
#include <string>
#include <vector>

#include "core/app.hpp"

namespace pos::catalogue {

// The ingredients template, with a drop-down list of the suppliers as they are
// now, and its import, which creates ingredients or updates those whose code
// it names, replacing their stock.
http::Response download_ingredient_template(http::Request& req);
http::Response import_ingredients(http::Request& req);

std::string ingredients_template(const std::vector<std::string>& suppliers);

}  // namespace pos::catalogue
