#pragma once
#include "core/app.hpp"
#include "core/model/users.hpp"

namespace pos::access {

http::Response login(http::Request& req);
http::Response logout(http::Request& req);

// Writes the signed-in user into the session: `username` as the session names
// him, and his flags as they are stored now. Sign-in and a change of one's own
// flags both go through here.
void sign_in_as(http::Request& req, const model::User& user, const std::string& username);

// Sign-in posts wait for their password check on a small pool of their own, so a
// flood of them never holds the workers that serve sales; when its queue is full a
// sign-in is refused at once, as a wrong password is.
void use_signin_lane(core::App& app);

}  // namespace pos::access
