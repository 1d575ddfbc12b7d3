#pragma once
// The cart notifier: after a table's cart lines changed and were committed,
// every open page receives the table's stored cart as `table_updated`.
#include <optional>
#include <string_view>

#include "core/model/sales.hpp"
#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

namespace pos::access {

// The two `table_updated` payloads for a table's stored lines: first the cart
// with line totals and the cart total, then the status with the short lines.
// `table_number` is echoed as given; the status word follows `occupied`, whether
// the table has stored lines at all (listed or not). Both carry the table's
// revision, by which a screen tells a newer state from an older one.
Json cart_update_payload(const Json& table_number, const model::TableCart& cart);
Json cart_status_payload(const Json& table_number, const model::TableCart& cart);

// Acts on the event type "cart_update" only; `data` holds `table_number`.
// Reads the table's lines through `db` and broadcasts both payloads in order;
// returns what it read and told. Never throws: a failure prints
// "Error in notify_update: " and returns nothing.
std::optional<model::TableCart> notify_update(db::Session& db, std::string_view event_type, const Json& data);
// Broadcasts both payloads for a table whose lines are known without reading them.
void broadcast_cart(const Json& table_number, const model::TableCart& cart);

}  // namespace pos::access
