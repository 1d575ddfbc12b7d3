#pragma once
#include "core/app.hpp"
#include "core/model/users.hpp"

#include <chrono>
#include <string>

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
// client address, and some of its places are kept for known devices (a browser that
// signed in as the typed name before) and clients with no recent failure. This adds
// the lane and puts sign-ins on it: when it has no room for the client a sign-in is
// told the system is busy; when the client's address failed too often in a row,
// that there were too many attempts and how long to wait. A successful sign-in marks
// its browser as a known device of that user. Other password checks claim the lane
// by its name and answer in the same words.
inline constexpr const char* kPasswordLane = "password";
void use_password_lane(core::App& app);

// Said to a request the password lane has no room for.
inline constexpr const char* kBusy = "النظام مشغول الآن، يرجى المحاولة مرة أخرى بعد لحظات";
// Said to one turned away for its own wrong passwords in a row, with the seconds
// left of its wait (at least one).
std::string too_many_attempts(std::chrono::steady_clock::duration wait);

}  // namespace pos::access
