#pragma once
// Corrections: taking a saved line off a table's cart with a manager's
// password, and cancelling or taking back what a receipt sold.
#include "core/app.hpp"
#include "platform/http/http.hpp"

namespace pos {

http::Response delete_saved_product(http::Request& req);
// Puts line removals on the password lane (after access::use_password_lane): a
// lane with no room for the client refuses one at once, as a wrong password is; a user's wrong manager
// passwords in a row hold that user's next removal back a growing while.
void use_password_lane_for_removal(core::App& app);
http::Response cancel_receipt_item(http::Request& req);
http::Response cancel_receipt(http::Request& req);
http::Response return_receipt_item(http::Request& req);

}  // namespace pos
