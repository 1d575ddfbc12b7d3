#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"

namespace pos::catalogue {

http::Response products_management_add_preparation(http::Request& req);
http::Response get_preparation_method(http::Request& req);
http::Response edit_preparation_method(http::Request& req);
http::Response delete_preparation_method(http::Request& req);
http::Response search_recipe(http::Request& req);

// The steps of a preparation text: one per line, white space trimmed, blank
// lines dropped.
std::vector<std::string> preparation_steps(std::string_view text);

}  // namespace pos::catalogue
