// Saving a table's cart: posted quantities replace the stored ones, and only
// the increase of a line is taken out of stock.
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

#include "access/notifier.hpp"
#include "core/app.hpp"
#include "pos/answers.hpp"
#include "pos/stock_rule.hpp"
#include "pos/table_service.hpp"
#include "pos/tables.hpp"

namespace pos {

namespace {

constexpr int kDeadlockAttempts = 3;

struct PostedLine {
  std::string product_name;
  long long quantity = 0;
};

// The text a posted name stands for; a number is looked up as its digits.
std::string name_text(const Json& name) {
  if (name.is_string()) return name.get<std::string>();
  if (name.is_number()) return name.dump();
  throw std::invalid_argument("product_name must be a text");
}

// A whole, non-negative quantity that fits the cart line's column.
std::optional<long long> whole_quantity(const Json& q) {
  if (q.is_number_unsigned()) {
    auto v = q.get<unsigned long long>();
    return v <= INT_MAX ? std::optional<long long>(static_cast<long long>(v)) : std::nullopt;
  }
  if (q.is_number_integer()) {
    auto v = q.get<long long>();
    return v >= 0 && v <= INT_MAX ? std::optional(v) : std::nullopt;
  }
  if (q.is_number_float()) {
    double v = q.get<double>();
    if (!std::isfinite(v) || v < 0 || v > INT_MAX || std::floor(v) != v) return std::nullopt;
    return static_cast<long long>(v);
  }
  return std::nullopt;  // text, booleans and null are no quantity
}

// Everything that makes the post unusable is found before the first write.
// nullopt: the cart is refused as "Invalid cart data".
std::optional<std::vector<PostedLine>> read_posted_cart(const Json& cart) {
  if (!cart.is_array()) throw std::invalid_argument("cart must be a list");
  std::vector<PostedLine> out;
  for (const auto& line : cart) {
    if (!line.is_object()) throw std::invalid_argument("each cart line must be an object");
    if (!line.contains("product_name")) throw std::invalid_argument("a cart line has no product_name");
    if (!line.contains("quantity")) throw std::invalid_argument("a cart line has no quantity");
    auto quantity = whole_quantity(line["quantity"]);
    if (!quantity) return std::nullopt;
    out.push_back({name_text(line["product_name"]), *quantity});
  }
  return out;
}

// The outcome of one save: a refusal text (nothing stored) or the status of
// the table as stored after the commit.
struct SaveOutcome {
  std::optional<std::string> refusal;
  bool occupied = false;
};

SaveOutcome store_cart(db::Session& db, long long table_number, const std::vector<PostedLine>& posted) {
  TableCartLock lock(db, table_number);
  try {
    // The last line of a product is the one a save updates.
    std::map<long long, model::CartItem> existing;
    for (const auto& item : model::lock_cart_items_of_table(db, table_number)) existing[item.product_id] = item;

    for (const auto& line : posted) {
      auto product = find_product_by_name(db, line.product_name);
      if (!product) {
        db.rollback();
        return {"Product " + line.product_name + " not found", false};
      }
      auto found = existing.find(product->id);
      long long quantity_diff = found == existing.end() ? line.quantity : line.quantity - found->second.quantity;

      // Stock first: the take locks the product row before the cart line's
      // foreign-key check reads it, so two saves of one product queue up
      // instead of deadlocking.
      if (quantity_diff > 0) {
        StockMove move = adjust_stock_by_recipe(db, *product, -static_cast<double>(quantity_diff), true);
        if (!move.done()) {
          db.rollback();
          const Shortage& s = *move.shortage;
          return {move.basis == StockBasis::recipe ? short_ingredient_figures_message(product->name, s)
                                                   : own_stock_message(s.name, s.available),
                  false};
        }
      }
      if (found != existing.end()) {
        model::update_cart_item(db, found->second.id, line.quantity, product->selling_price);
        found->second.quantity = line.quantity;
      } else {
        model::insert_cart_item(db, table_number, product->id, line.quantity, product->selling_price);
      }
    }
    db.commit();
    // Still under the table's lock: the status is exactly what this save left.
    return {std::nullopt, is_table_occupied(db, table_number)};
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace

http::Response save_cart(http::Request& req) {
  if (!req.session.username()) return error_answer("Unauthorized", 401);
  if (!req.session.permission("can_access_tables_section")) return error_answer("Access denied", 403);
  const long long table_number = req.param_int("table_number");
  try {
    Json body = json_body(req);
    if (!body.is_object() || body.empty() || !body.contains("cart")) return error_answer("Invalid cart data", 400);
    auto posted = read_posted_cart(body["cart"]);
    if (!posted) return error_answer("Invalid cart data", 400);

    SaveOutcome outcome;
    for (int attempt = 1;; ++attempt) {
      try {
        outcome = store_cart(*req.db, table_number, *posted);
        break;
      } catch (const db::Error& e) {
        // Saves that draw on the same ingredients in another order can deadlock;
        // the database has undone the loser, which simply runs again.
        if (!e.deadlock() || attempt == kDeadlockAttempts) throw;
      }
    }
    if (outcome.refusal) return error_answer(*outcome.refusal, 400);

    access::notify_update(*req.db, "cart_update", Json{{"table_number", table_number}});
    const char* status = table_status_word(outcome.occupied);
    core::app().hub().emit("table_status_update", Json{{"table_number", table_number}, {"status", status}});
    return http::Response::json(Json{{"success", true}, {"message", "Cart saved successfully"}, {"status", status}});
  } catch (const std::exception& e) {
    req.db->rollback();
    return error_answer(e.what(), 500);
  }
}

}  // namespace pos
