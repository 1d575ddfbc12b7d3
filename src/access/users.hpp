#pragma once
#include "core/app.hpp"
#include "core/model/users.hpp"

namespace pos::access {

// Adds a user (password stored as a salted hash) and his permission row from a flag
// mapping in one transaction; a missing flag is false. Errors reach the caller.
long long create_user(db::Session& db, const std::string& username, const std::string& password,
                      const Json& permissions);

http::Response manage_users(http::Request& req);
http::Response edit_user(http::Request& req);
http::Response delete_user(http::Request& req);

}  // namespace pos::access
