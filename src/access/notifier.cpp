/*
 * Builds the two table_updated payloads from a table's stored cart and emits them through the
 * application hub. notify_update acts only on cart_update events: it reads table_number from the
 * data, loads the cart through the given session and passes it to broadcast_cart, which sends the
 * totals payload before the status payload. Any exception on that path is logged and returns an
 * empty optional, so callers never receive it thrown.
 */
#include "access/notifier.hpp"

#include <stdexcept>
#include <string>

#include "core/app.hpp"
#include "platform/util/log.hpp"

namespace pos::access {

namespace {

// The short line common to both payloads; cart_update_payload adds a per-line total to it.
Json line_entry(const model::NamedCartItem& line) {
  return Json{{"product_id", line.item.product_id},
              {"product_name", line.product_name},
              {"quantity", line.item.quantity},
              {"price", line.item.price}};
}

// The table number to read lines for: pages may send it as a number or as
// digits in text.
long long table_number_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // A float is accepted only with no fractional part: 4.0 gives 4, while 4.5 falls through to
    // the error.
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Only digits, and at most nine of them, so stoll cannot overflow: "12" gives 12, while "-3",
    // "" and " 7" are refused.
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 10) return std::stoll(s);
  }
  throw std::invalid_argument("table_number must be a whole number, got " + value.dump());
}

}  // namespace

Json cart_update_payload(const Json& table_number, const model::TableCart& table) {
  Json cart = Json::array();
  Json total = 0;  // stays the whole number 0 for an empty cart
  double sum = 0;
  for (const auto& line : table.lines) {
    Json entry = line_entry(line);
    entry["total"] = line.item.amount();
    cart.push_back(std::move(entry));
    sum += line.item.amount();
    // After the first line, total holds the double sum, so a non-empty cart reports for example
    // 5.5 for lines of 2.5 and 3.
    total = sum;
  }
  return Json{{"table_number", table_number}, {"cart", std::move(cart)}, {"total", std::move(total)},
              {"revision", table.revision}};
}

Json cart_status_payload(const Json& table_number, const model::TableCart& table) {
  Json cart = Json::array();
  for (const auto& line : table.lines) cart.push_back(line_entry(line));
  return Json{{"table_number", table_number},
              {"status", table.occupied ? "occupied" : "available"},
              {"cart", std::move(cart)},
              {"revision", table.revision}};
}

void broadcast_cart(const Json& table_number, const model::TableCart& cart) {
  auto& hub = core::app().hub();
  hub.emit("table_updated", cart_update_payload(table_number, cart));
  hub.emit("table_updated", cart_status_payload(table_number, cart));
}

std::optional<model::TableCart> notify_update(db::Session& db, std::string_view event_type, const Json& data) {
  if (event_type != "cart_update") return std::nullopt;
  try {
    if (!data.is_object()) throw std::invalid_argument("notify_update data must be an object");
    const Json& table_number = data.at("table_number");
    const long long number = table_number_of(table_number);
    // A line whose product is gone is not listed, yet it still holds the table.
    auto cart = model::table_cart(db, number);
    // The table_number JSON goes out as the page sent it, not as parsed, so a page that sent "7"
    // gets the text "7" back.
    broadcast_cart(table_number, cart);
    return cart;
  } catch (const std::exception& e) {
    log_line("Error in notify_update: ", e.what());
    return std::nullopt;
  }
}

}  // namespace pos::access
