#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"

namespace pos::catalogue {

// The products template, with drop-down lists of the catalogue as it is now,
// and its import, which creates simple and composite products row by row.
http::Response download_template(http::Request& req);
http::Response import_products(http::Request& req);

// The template's bytes for these names (each list in the order given).
std::string products_template(const std::vector<std::string>& categories, const std::vector<std::string>& suppliers,
                              const std::vector<std::string>& ingredients);

// "Simple Product" gives "each", "Composite Product" "kit", blanks around
// and letter case aside; anything else nullopt.
std::optional<std::string> product_type_of(std::string_view cell_text);
// Only "yes" in any letter case, nothing around it, means taxed.
bool has_tax_of(std::string_view cell_text);

}  // namespace pos::catalogue
