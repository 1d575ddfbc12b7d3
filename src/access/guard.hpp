#pragma once
#include "core/app.hpp"

namespace pos::access {

// Admits a request only when its session names a user that still exists as the
// row it signed in as (otherwise the session is cleared); adds the
// no-cache headers to whatever the view answers and turns any escaping error into
// a redirect to the error page. A user row that cannot be read (the database
// failed) keeps the session and fails the request: the error page for a page the
// browser asks for (Accept names text/html, no JSON body), 503 with the generic
// {"error": ...} for any other request.
http::Handler login_required(http::Handler view);

// The session's user id while its row is the one the session was issued for, or nullopt.
std::optional<long long> current_user_id(http::Request& req);

// Real-time connections are accepted only from a browser whose session cookie
// names a user that still exists.
bool realtime_session_allowed(const std::string& cookie_header);
// The user row a signed cookie names (its id as text), read from the cookie alone;
// empty without one.
std::string realtime_user_of(const std::string& cookie_header);

// The error page and the application-wide error handler.
http::Response system_error(http::Request& req);
http::Response handle_error(http::Request& req);

}  // namespace pos::access
