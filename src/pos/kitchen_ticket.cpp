// The kitchen ticket: the lines the page sends as new, or else the table's
// whole open cart, on a page for the kitchen printer. It only reads.
#include <stdexcept>

#include "core/app.hpp"
#include "platform/util/log.hpp"
#include "pos/receipts.hpp"
#include "shared/formats.hpp"

namespace pos {

namespace {

Json parse_new_items(const std::string& text) {
  auto items = read_json(text);
  if (!items) throw std::invalid_argument("new_items is no JSON within the depth limit");
  return std::move(*items);
}

}  // namespace

http::Response print_kitchen(http::Request& req) {
  try {
    const std::string table_number = req.param("table_number");
    Json items;
    auto new_items = req.query.get("new_items");
    const bool additions = new_items && !new_items->empty();
    if (additions) {
      // Printed as sent; the page escapes every text in it.
      items = parse_new_items(*new_items);
    } else {
      items = Json::array();
      // The path text goes to the database as a bound value; it compares it
      // with the lines' integer table numbers.
      for (const auto& line : model::named_cart_items_of_table_text(*req.db, table_number))
        items.push_back(Json{{"product_name", line.product_name},
                             {"quantity", line.item.quantity},
                             {"price", line.item.price}});
    }
    std::tm now = local_moment();
    return core::render_template(req, "Receipt/print_kitchen.html",
                                 Json{{"table_number", table_number},
                                      {"items", items},
                                      // The kitchen must tell added dishes from a reprint of the whole order.
                                      {"is_additions", additions},
                                      {"date", format_moment(now, "%A, %B %d, %Y")},
                                      {"time", format_moment(now, "%I:%M %p")},
                                      {"username", req.session.username().value_or("Unknown")}});
  } catch (const std::exception& e) {
    log_line("Error printing kitchen receipt: ", e.what());
    return http::Response::text("Error generating kitchen receipt", 500);
  }
}

}  // namespace pos
