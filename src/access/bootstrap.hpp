#pragma once
#include "platform/db/db.hpp"

#include <string>

namespace pos::access {

// Creates the missing tables and, when there is no "admin" yet, the first
// administrator with the given password; an existing admin keeps his password, and
// the console says whether it is the given one. Prints its progress; returns false on failure.
bool init_db(db::Pool& pool, const std::string& admin_password);

// Gives an existing user a new password (the way back in when it is lost). Prints
// what it did; returns false when the user does not exist or the write failed.
bool set_password(db::Pool& pool, const std::string& username, const std::string& password);

}  // namespace pos::access
