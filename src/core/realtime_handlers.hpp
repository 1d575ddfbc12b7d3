#pragma once
// The hub's own handlers: greeting, farewell and the error answer of failed events.
#include "platform/realtime/hub.hpp"
#include "platform/util/json.hpp"

#include <exception>

namespace pos {

void handle_connect(realtime::Client& client);
void handle_disconnect(realtime::Client& client);
// Prints the failure and answers it; the answer is the failed event's acknowledgement.
Json default_error_handler(const std::exception& error);

// Installs the three handlers above on the hub.
void register_hub_handlers(realtime::Hub& hub);

}  // namespace pos
