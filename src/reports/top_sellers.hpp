#pragma once
// The month's top seller and the best-selling product names.
#include "core/app.hpp"

namespace pos::reports {

// {name, sales, month}: the user with the highest net sales of the current
// month. Never throws: a failure is printed and answered with the record "Erorr".
Json get_top_performer_for_current_month(db::Session& s);

// Endpoint `get_top_products`, with or without the path variable `category_id`.
http::Response get_top_products(http::Request& req);

}  // namespace pos::reports
