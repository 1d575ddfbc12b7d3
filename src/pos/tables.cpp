/*
 * Implements the table helpers: occupancy from cart lines, the JSON forms of cart lines and stored
 * carts, the write deadline and its commit check, the cart lock, and the broadcasts to screens. A
 * writer takes a TableCartLock bounded by table_write_deadline and commits through
 * commit_table_write with the same bound. It then hands the lock to announce_cart_after_answer,
 * which releases it only after broadcasting, so one table's broadcasts leave in the order of its
 * changes.
 */
#include "pos/tables.hpp"

#include <functional>
#include <memory>
#include <stdexcept>

#include "access/notifier.hpp"
#include "core/app.hpp"

namespace pos {

bool is_table_occupied(db::Session& s, long long table_number) { return model::table_has_cart_items(s, table_number); }

Json cart_line_dict(const model::NamedCartItem& line, bool with_total) {
  Json out{{"product_id", line.item.product_id},
           {"product_name", line.product_name},
           {"quantity", line.item.quantity},
           {"price", line.item.price}};
  if (with_total) out["total"] = line.item.amount();
  return out;
}

WriteDeadline table_write_deadline(const http::Request& req) {
  return req.received_at + std::chrono::seconds(kTableWriteSeconds);
}

void commit_table_write(db::Session& s, long long table_number, WriteDeadline until) {
  // The deadline is checked just before the commit: a write that is late is rolled back rather
  // than stored, and the caller sees the busy message.
  if (std::chrono::steady_clock::now() >= until) {
    s.rollback();
    throw std::runtime_error(model::table_busy_message(table_number));
  }
  s.commit();
}

TableCartLock::TableCartLock(db::Session& s, long long table_number, WriteDeadline until)
    : s_(s), table_number_(table_number) {
  // The time left is taken in seconds as a double, so 12.5 s left becomes a 12.5 s wait for the
  // lock; zero or less throws without asking for it.
  const std::chrono::duration<double> left = until - std::chrono::steady_clock::now();
  if (left.count() <= 0) throw std::runtime_error(model::table_busy_message(table_number_));
  model::lock_table_cart(s_, table_number_, left.count());
}

TableCartLock::~TableCartLock() {
  // A throwing destructor could end the program during unwinding, so every failure is swallowed
  // here.
  try {
    model::unlock_table_cart(s_, table_number_);
  } catch (...) {
    // A lost connection has dropped the lock with it.
  }
}

Json stored_cart_answer(const model::TableCart& table) {
  Json cart = Json::array();
  // Stays the whole number 0 until a line is seen, so an empty cart answers 0 rather than 0.0.
  Json total = 0;
  double sum = 0;
  for (const auto& line : table.lines) {
    cart.push_back(cart_line_dict(line, true));
    sum += line.item.amount();
    total = sum;
  }
  return Json{{"success", true}, {"cart", std::move(cart)}, {"total", std::move(total)}, {"revision", table.revision}};
}

Json with_stored_cart(Json answer, const model::TableCart& cart) {
  Json stored = stored_cart_answer(cart);
  for (auto& [key, value] : stored.items())
    if (key != "success") answer[key] = std::move(value);
  return answer;
}

Json open_tables_state(db::Session& s) {
  auto open_carts = model::all_named_cart_items_with_revisions(s);
  Json tables_cart = Json::object();
  for (const auto& line : open_carts.lines) {
    // The first line of a table creates a null member under its number, turned into an array
    // below.
    Json& lines = tables_cart[std::to_string(line.item.table_number)];
    if (lines.is_null()) lines = Json::array();
    lines.push_back(cart_line_dict(line, false));
  }
  Json revisions = Json::object();
  for (const auto& [number, revision] : open_carts.revisions) revisions[std::to_string(number)] = revision;
  return Json{{"tables_cart", std::move(tables_cart)}, {"revisions", std::move(revisions)}};
}

void announce_status(const Json& table_number, const char* status, long long revision) {
  core::app().hub().emit("table_status_update",
                         Json{{"table_number", table_number}, {"status", status}, {"revision", revision}});
}

void announce_cart_after_answer(http::Request& req, long long table_number, std::unique_ptr<TableCartLock> lock,
                                model::TableCart cart, std::function<void()> also) {
  // The lock moves into a shared_ptr captured by the callback, so it stays held until the callback
  // resets it after both broadcasts.
  std::shared_ptr<TableCartLock> held(std::move(lock));
  req.after_answer([table_number, held, cart = std::move(cart), also = std::move(also)]() mutable {
    access::broadcast_cart(Json(table_number), cart);
    if (also) also();
    held.reset();
  });
}

}  // namespace pos
