#pragma once
// The hub's own handlers: greeting, farewell and the error answer of failed events.
#include "platform/db/db.hpp"
#include "platform/http/http.hpp"
#include "platform/realtime/hub.hpp"
#include "platform/util/json.hpp"

#include <exception>
#include <optional>
#include <string>

namespace pos {

void handle_connect(realtime::Client& client);
void handle_disconnect(realtime::Client& client);
// Prints the failure and answers it; the answer is the failed event's acknowledgement.
Json default_error_handler(const std::exception& error);

// Installs the three handlers above on the hub.
void register_hub_handlers(realtime::Hub& hub);

// The id of the session's user when the row of its name is still the one it was
// issued for; a user deleted and created again under the same name is another
// row. A session without the id (an older cookie) counts as signed out.
std::optional<long long> session_user_id(db::Session& db, const http::Session& session);

// The signed session a Cookie header carries, when its user still exists.
std::optional<http::Session> session_of_existing_user(const std::string& cookie_header);

// The web session a connection was opened with, read from its handshake cookie,
// as long as that session's user still exists. Without one the connection is
// closed and nullopt returned: events of a deleted user end the connection.
std::optional<http::Session> live_session(realtime::Client& client);

}  // namespace pos
