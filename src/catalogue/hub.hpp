#pragma once
#include "core/app.hpp"

namespace pos::catalogue {
// The catalogue's home page: every list of the catalogue and the forms that keep it.
http::Response products_management(http::Request& req);
}  // namespace pos::catalogue
