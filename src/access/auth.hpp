#pragma once
#include "core/app.hpp"
#include "core/model/users.hpp"

namespace pos::access {

// The user these credentials belong to, or none. An unknown name is checked
// against a fixed hash, so both answers cost one password check and a name's
// existence does not show in the time of the answer.
std::optional<model::User> check_credentials(db::Session& db, std::string_view username, std::string_view password);

// The one writer of the signed-in user into a session: its name, the id of its
// row (a later user of the same name is another row) and its flags.
void set_session_user(http::Session& session, db::Session& db, const model::User& user);

http::Response login(http::Request& req);
http::Response logout(http::Request& req);

// Every request that checks a password waits on one small pool of its own, so a
// flood of them never holds the workers that serve sales; it is shared out by
// client address. This adds the lane and puts sign-ins on it: when it has no room
// for the client, or the client's address failed too often in a row, a sign-in is
// answered at once with a busy message. Other password checks claim the lane by
// its name.
inline constexpr const char* kPasswordLane = "password";
void use_password_lane(core::App& app);

}  // namespace pos::access
