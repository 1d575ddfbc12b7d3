#pragma once
// Relays of the point-of-sale screens: a screen's cart edit or checkout, sent over
// the real-time channel, is passed on to every screen as `table_updated`.
#include "platform/realtime/hub.hpp"
#include "platform/util/json.hpp"

#include <optional>

namespace pos {

// The `table_updated` payload for an incoming `cart_updated` / `checkout`, or
// nullopt when the event names no table (missing, null, 0, false, ""), which is
// not relayed. Throws std::invalid_argument when the data is not an object or its
// table_number is not a whole number.
std::optional<Json> cart_update_relay(const Json& data);
std::optional<Json> checkout_relay(const Json& data);

// Handlers of the incoming events; they answer nothing.
void handle_cart_update(realtime::Hub& hub, const Json& data);
void handle_checkout(realtime::Hub& hub, const Json& data);

// Binds `cart_updated` and `checkout` on the hub.
void register_pos_relays(realtime::Hub& hub);

}  // namespace pos
