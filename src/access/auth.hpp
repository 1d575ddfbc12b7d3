#pragma once
#include "core/app.hpp"

namespace pos::access {

http::Response login(http::Request& req);
http::Response logout(http::Request& req);

// Sign-in posts wait for their password check on a small pool of their own, so a
// flood of them never holds the workers that serve sales; when its queue is full a
// sign-in is refused at once, as a wrong password is.
void use_signin_lane(core::App& app);

}  // namespace pos::access
