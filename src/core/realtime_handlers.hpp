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

// The web session a connection was opened with, read from its handshake cookie,
// as long as that session's user still exists. Without one the connection is
// closed and nullopt returned: events of a deleted user end the connection.
std::optional<http::Session> live_session(realtime::Client& client);

}  // namespace pos
