#pragma once
// Relays of the point-of-sale screens: a screen's cart edit or checkout, sent over
// the real-time channel, is passed on to every screen as `table_updated`.
#include "platform/realtime/hub.hpp"
#include "platform/util/json.hpp"

#include <optional>

namespace pos {

// The `table_updated` payload for an incoming `cart_updated` / `checkout`, or
// nullopt when the event names no table (missing, null, 0, false, ""), which is
// not relayed; any other table number is passed on as received. Throws
// std::invalid_argument when the data is not an object.
std::optional<Json> cart_update_relay(const Json& data);
std::optional<Json> checkout_relay(const Json& data);

// Handlers of the incoming events; they answer nothing.
void handle_cart_update(realtime::Hub& hub, const Json& data);
void handle_checkout(realtime::Hub& hub, const Json& data);

// Binds `cart_updated` and `checkout` on the hub. Both act only for a session
// holding `can_access_tables_section` (others are answered {"error": "Access
// denied"}) and close a connection whose user no longer exists.
void register_pos_relays(realtime::Hub& hub);

}  // namespace pos
