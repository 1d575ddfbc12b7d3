#include "core/realtime_handlers.hpp"

#include "core/app.hpp"
#include "core/model/users.hpp"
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

std::optional<http::Session> live_session(realtime::Client& client) {
  http::Request handshake;
  handshake.headers.add("Cookie", client.cookie_header());
  std::optional<http::Session> session;
  if (auto cookie = handshake.cookie(http::kSessionCookie))
    if (auto data = core::app().signer().decode(*cookie)) session.emplace(std::move(*data));
  auto username = session ? session->username() : std::nullopt;
  db::Session db(core::app().pool());
  if (!username || !model::find_user_by_username(db, *username)) {
    client.disconnect();
    return std::nullopt;
  }
  return session;
}

}  // namespace pos
