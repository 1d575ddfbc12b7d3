#pragma once
#include "platform/db/db.hpp"

#include <string>

namespace pos::access {

// Creates the missing tables and, when there is no "admin" yet, the first
// administrator with the given password. Prints its progress; returns false on failure.
bool init_db(db::Pool& pool, const std::string& admin_password);

}  // namespace pos::access
