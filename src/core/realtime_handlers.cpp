/*
 * Installs the hub's connect, disconnect and error callbacks, and lets event handlers check that a
 * connection's cookie still names an existing user, closing the connection when it does not.
 */
#include "core/realtime_handlers.hpp"

#include "core/app.hpp"
#include "platform/util/log.hpp"

namespace pos {

void handle_connect(realtime::Client& client) {
  client.note("Client connected: " + client.sid());
  client.emit("connection_established", Json{{"status", "connected"}});
}

void handle_disconnect(realtime::Client& client) { client.note("Client disconnected: " + client.sid()); }

Json default_error_handler(const std::exception& error) {
  log_line("SocketIO Error: ", error.what());
  // Only the log line gets the raw what() text; the acknowledgement carries core::answer_text of
  // it.
  return Json{{"error", core::answer_text(error)}};
}

void register_hub_handlers(realtime::Hub& hub) {
  hub.on_connect(handle_connect);
  hub.on_disconnect(handle_disconnect);
  hub.on_error(default_error_handler);
}

std::optional<http::Session> live_session(realtime::Client& client) {
  auto session = core::app().session_of_existing_user(client.cookie_header());
  if (!session) client.disconnect();
  return session;
}

}  // namespace pos
