#pragma once
#include "core/app.hpp"

namespace pos::access {

http::Response login(http::Request& req);
http::Response logout(http::Request& req);

// The gate of views that need a flag: true when the session's copy grants it.
bool permission_required(const http::Request& req, std::string_view flag);

}  // namespace pos::access
