#include "core/realtime_handlers.hpp"

#include "platform/util/log.hpp"

namespace pos {

void handle_connect(realtime::Client& client) {
  log_line("Client connected: ", client.sid());
  client.emit("connection_established", Json{{"status", "connected"}});
}

void handle_disconnect(realtime::Client& client) { log_line("Client disconnected: ", client.sid()); }

Json default_error_handler(const std::exception& error) {
  log_line("SocketIO Error: ", error.what());
  return Json{{"error", error.what()}};
}

void register_hub_handlers(realtime::Hub& hub) {
  hub.on_connect(handle_connect);
  hub.on_disconnect(handle_disconnect);
  hub.on_error(default_error_handler);
}

}  // namespace pos
