#pragma once
#include "core/app.hpp"

namespace pos::settings {

// A range may add at most this many tables at once.
inline constexpr long long kMaxTableRange = 1000;

// GET, POST /settings: the settings page; a post adds dining tables or a discount.
http::Response settings(http::Request& req);
// DELETE /settings/table/delete/<int:table_id>
http::Response delete_table(http::Request& req);

}  // namespace pos::settings
