#pragma once
#include "core/app.hpp"

namespace pos::settings {

// POST /settings/discount/edit/<int:discount_id>
http::Response edit_discount(http::Request& req);
// DELETE /settings/discount/delete/<int:discount_id>
http::Response delete_discount(http::Request& req);
// GET /api/discounts: the active discounts.
http::Response get_discounts(http::Request& req);

}  // namespace pos::settings
