// The table-service page and one table's open cart.
#include <map>
#include <set>

#include "core/app.hpp"
#include "core/bounds.hpp"
#include "core/model/catalogue.hpp"
#include "platform/util/log.hpp"
#include "pos/table_service.hpp"
#include "pos/tables.hpp"
#include "shared/answers.hpp"
#include "shared/formats.hpp"

namespace pos {

namespace {

// Optional product fields become JSON null when absent, and price_text is already formatted with
// money_text, so the template prints it as is.
Json product_json(const model::Product& p) {
  return Json{{"id", p.id},
              {"code", p.code},
              {"name", p.name},
              {"category_id", p.category_id},
              {"selling_price", p.selling_price},
              {"has_tax", p.taxed()},
              {"product_type", p.product_type ? Json(*p.product_type) : Json()},
              {"stock_quantity", p.stock_quantity ? Json(*p.stock_quantity) : Json()},
              {"unit", p.unit ? Json(*p.unit) : Json()},
              {"price_text", money_text(p.selling_price)}};
}

// A table's status and created_at become JSON null when the row has none.
Json table_json(const model::DiningTable& t) {
  return Json{{"id", t.id},
              {"number", t.number},
              {"status", t.status ? Json(*t.status) : Json()},
              {"created_at", t.created_at ? Json(*t.created_at) : Json()}};
}

// Cart lines reach only tables whose number is plain digits without a leading zero.
bool routable_number(const std::string& number) {
  // For example, "12" and "0" pass, but "012" (leading zero), "1a" (not a digit) and "" fail. Any
  // text with more characters than the digits of kLargestTableNumber also fails. A text of the
  // same length that is still above that number passes this check.
  return !number.empty() && number.size() <= std::to_string(kLargestTableNumber).size() &&
         number.find_first_not_of("0123456789") == std::string::npos && (number == "0" || number[0] != '0');
}

// The total is summed in doubles as price × quantity per line. For example, lines {price 2.5, qty
// 2} and {price 1, qty 3} give 8.0. A table counts as occupied when it has any line at all. listed
// tells whether a table row exists for the number.
Json table_card(const std::string& number, const Json& lines, bool listed) {
  double total = 0;
  for (const auto& line : lines) total += line["price"].get<double>() * line["quantity"].get<double>();
  bool occupied = !lines.empty();
  return Json{{"number", number},
              {"routable", routable_number(number)},
              {"listed", listed},
              {"occupied", occupied},
              {"status", table_status_word(occupied)},
              {"lines_count", lines.size()},
              {"total_text", money_text(total)}};
}

}  // namespace

// Without a session user the visitor is redirected to login. A user lacking
// can_access_tables_section gets a plain-text 403 before any database read.
http::Response pos_page(http::Request& req) {
  if (!req.session.username()) return core::redirect_to("login");
  if (!req.session.permission("can_access_tables_section")) return http::Response::text("Access denied", 403);

  Json products = Json::array();
  std::set<long long> sellable_categories;
  std::map<long long, Json> products_by_category;
  for (const auto& p : model::all_products(*req.db)) {
    // Ingredients are skipped here, so a category that holds only ingredients never reaches
    // sellable_categories and is left off the page.
    if (p.ingredient()) continue;
    products.push_back(product_json(p));
    sellable_categories.insert(p.category_id);
    // Each product's JSON is stored twice: once in the flat list and once in its category's group.
    products_by_category[p.category_id].push_back(products.back());
  }

  Json categories = Json::array();
  Json category_groups = Json::array();
  for (const auto& c : model::all_categories(*req.db)) {
    // Categories keep the order all_categories returns, minus those without a sellable product.
    if (!sellable_categories.count(c.id)) continue;
    categories.push_back(
        Json{{"id", c.id}, {"name", c.name}, {"description", c.description ? Json(*c.description) : Json()}});
    category_groups.push_back(Json{{"id", c.id}, {"name", c.name}, {"products", products_by_category[c.id]}});
  }

  // The revisions are read with the lines, so that the page knows which state of
  // each table it shows.
  Json page_state = open_tables_state(*req.db);
  const Json& tables_cart = page_state["tables_cart"];

  Json tables = Json::array();
  Json table_cards = Json::array();
  std::set<std::string> listed;
  for (const auto& t : model::all_tables(*req.db)) {
    tables.push_back(table_json(t));
    listed.insert(t.number);
    // A table row with no open cart gets an empty line list, so its card shows it free with a zero
    // total.
    auto lines = tables_cart.contains(t.number) ? tables_cart.at(t.number) : Json::array();
    table_cards.push_back(table_card(t.number, lines, true));
  }
  // Open carts of numbers that no table row has still need a way to check out.
  for (const auto& [number, lines] : tables_cart.items())
    if (!listed.count(number)) table_cards.push_back(table_card(number, lines, false));

  return core::render_template(req, "POS/pos.html",
                               Json{{"permissions", req.session.permissions()},
                                    {"tables_cart", tables_cart},
                                    {"tables", tables},
                                    {"products", products},
                                    {"categories", categories},
                                    {"table_cards", table_cards},
                                    {"category_groups", category_groups},
                                    {"page_state", page_state.dump()},
                                    // How long a write of a table may still be stored after it was sent.
                                    {"table_write_seconds", kTableWriteSeconds}});
}

// Gives the same open-tables state the page was built from, as JSON. A missing session gets a JSON
// 401, and a failure gets a 500 with answer_text of the exception.
http::Response get_tables_state(http::Request& req) {
  if (!req.session.username()) return error_answer("Unauthorized", 401);
  try {
    return http::Response::json(open_tables_state(*req.db));
  } catch (const std::exception& e) {
    log_line("Error getting the tables' state: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

http::Response get_cart_items(http::Request& req) {
  if (!req.session.username()) return error_answer("Unauthorized", 401);
  try {
    // The table number comes from param_int, and the table's stored cart is shaped by
    // stored_cart_answer.
    return http::Response::json(stored_cart_answer(model::table_cart(*req.db, req.param_int("table_number"))));
  } catch (const std::exception& e) {
    log_line("Error getting cart items: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace pos
