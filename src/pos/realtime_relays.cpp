#include "pos/realtime_relays.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace pos {

namespace {

// The relayed table number as received; nullopt for "no table".
std::optional<Json> relayed_table_number(const Json& data, const char* event) {
  if (!data.is_object()) throw std::invalid_argument(std::string(event) + " data must be an object");
  auto it = data.find("table_number");
  if (it == data.end()) return std::nullopt;
  const Json& n = *it;

  bool zero = false;
  bool whole = false;
  if (n.is_null() || (n.is_boolean() && !n.get<bool>())) return std::nullopt;
  if (n.is_number_unsigned()) {
    whole = true;
    zero = n.get<std::uint64_t>() == 0;
  } else if (n.is_number_integer()) {
    whole = n.get<std::int64_t>() >= 0;
    zero = n.get<std::int64_t>() == 0;
  } else if (n.is_number_float()) {
    double v = n.get<double>();
    whole = std::isfinite(v) && v >= 0 && std::floor(v) == v;
    zero = v == 0;
  } else if (n.is_string()) {
    // Pages may carry the number as text, as the tables store it.
    const auto& s = n.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    whole = s.find_first_not_of("0123456789") == std::string::npos;
    zero = whole && s.find_first_not_of('0') == std::string::npos;
  }
  if (!whole) throw std::invalid_argument("table_number must be a whole number");
  if (zero) return std::nullopt;  // table 0 is the counter, never a dining table
  return n;
}

}  // namespace

std::optional<Json> cart_update_relay(const Json& data) {
  auto table = relayed_table_number(data, "cart_updated");
  if (!table) return std::nullopt;
  auto cart = data.find("cart");
  return Json{{"table_number", *table}, {"cart", cart == data.end() ? Json::array() : *cart}};
}

// A page's checkout only frees a table on the other screens; whatever table it
// names (nothing for a missing, empty or zero one) is passed on as received.
std::optional<Json> checkout_relay(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("checkout data must be an object");
  auto it = data.find("table_number");
  if (it == data.end()) return std::nullopt;
  const Json& n = *it;
  const bool empty = n.is_null() || (n.is_boolean() && !n.get<bool>()) || (n.is_number() && n.get<double>() == 0) ||
                     (n.is_string() && n.get_ref<const std::string&>().empty()) ||
                     ((n.is_array() || n.is_object()) && n.empty());
  if (empty) return std::nullopt;
  return Json{{"table_number", n}, {"status", "available"}};
}

void handle_cart_update(realtime::Hub& hub, const Json& data) {
  if (auto payload = cart_update_relay(data)) hub.emit("table_updated", *payload);
}

void handle_checkout(realtime::Hub& hub, const Json& data) {
  if (auto payload = checkout_relay(data)) hub.emit("table_updated", *payload);
}

void register_pos_relays(realtime::Hub& hub) {
  hub.on("cart_updated", [&hub](realtime::Client&, const Json& data) -> std::optional<Json> {
    handle_cart_update(hub, data);
    return std::nullopt;
  });
  hub.on("checkout", [&hub](realtime::Client&, const Json& data) -> std::optional<Json> {
    handle_checkout(hub, data);
    return std::nullopt;
  });
}

}  // namespace pos
