#include "pos/realtime_relays.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include "core/realtime_handlers.hpp"

namespace pos {

namespace {

// The relayed table number as received; nullopt for "no table": missing, null,
// false, zero, or empty text or container. Table 0 is the counter's.
std::optional<Json> relayed_table_number(const Json& data, const char* event) {
  if (!data.is_object()) throw std::invalid_argument(std::string(event) + " data must be an object");
  auto it = data.find("table_number");
  if (it == data.end()) return std::nullopt;
  const Json& n = *it;
  const bool empty = n.is_null() || (n.is_boolean() && !n.get<bool>()) || (n.is_number() && n.get<double>() == 0) ||
                     (n.is_string() && n.get_ref<const std::string&>().empty()) ||
                     ((n.is_array() || n.is_object()) && n.empty());
  if (empty) return std::nullopt;
  return n;
}

// Relays change what every waiter sees, so they act only for table-service
// staff; a connection whose user is gone is closed instead.
std::optional<Json> relay_for_staff(realtime::Client& client, const std::function<void()>& relay) {
  auto session = live_session(client);
  if (!session) return std::nullopt;
  if (!session->permission("can_access_tables_section")) return Json{{"error", "Access denied"}};
  relay();
  return std::nullopt;  // the hub answers an empty acknowledgement
}

}  // namespace

std::optional<Json> cart_update_relay(const Json& data) {
  auto table = relayed_table_number(data, "cart_updated");
  if (!table) return std::nullopt;
  auto cart = data.find("cart");
  return Json{{"table_number", *table}, {"cart", cart == data.end() ? Json::array() : *cart}};
}

std::optional<Json> checkout_relay(const Json& data) {
  auto table = relayed_table_number(data, "checkout");
  if (!table) return std::nullopt;
  return Json{{"table_number", *table}, {"status", "available"}};
}

void handle_cart_update(realtime::Hub& hub, const Json& data) {
  if (auto payload = cart_update_relay(data)) hub.emit("table_updated", *payload);
}

void handle_checkout(realtime::Hub& hub, const Json& data) {
  if (auto payload = checkout_relay(data)) hub.emit("table_updated", *payload);
}

void register_pos_relays(realtime::Hub& hub) {
  hub.on("cart_updated", [&hub](realtime::Client& client, const Json& data) {
    return relay_for_staff(client, [&] { handle_cart_update(hub, data); });
  });
  hub.on("checkout", [&hub](realtime::Client& client, const Json& data) {
    return relay_for_staff(client, [&] { handle_checkout(hub, data); });
  });
}

}  // namespace pos
