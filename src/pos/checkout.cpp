// Table checkout: the table's cart lines become one receipt with its lines,
// the discount and the tax, and the cart is emptied in the same transaction.
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

#include "access/gates.hpp"
#include "access/guard.hpp"
#include "core/app.hpp"
#include "core/model/catalogue.hpp"
#include "pos/receipt_rules.hpp"
#include "pos/table_service.hpp"
#include "pos/tables.hpp"
#include "shared/answers.hpp"

namespace pos {

namespace {

constexpr const char* kTableChanged = "The table's order has changed since it was shown";

// The receipt page of an order code.
std::string receipt_details_url(const std::string& order_code) {
  try {
    return core::url_for("receipt_details", {{"order_code", order_code}});
  } catch (const std::invalid_argument&) {
    // The receipt page is not routed in this build; its address is fixed all the same.
    return "/receipt_details/" + http::url_encode(order_code);
  }
}

// What one checkout did: billed the table (`order_code`, and the table's new
// `revision`), found it changed since the revision the page showed (`changed`:
// the table as stored now), or found no line (neither).
struct CheckoutOutcome {
  std::optional<std::string> order_code;
  long long revision = 0;
  std::optional<model::TableCart> changed;
};

// `lock` keeps the table's lock after a stored receipt.
CheckoutOutcome store_receipt(http::Request& req, long long table_number, double discount_percent,
                              std::optional<long long> shown_revision, std::unique_ptr<TableCartLock>& lock) {
  db::Session& db = *req.db;
  const WriteDeadline until = table_write_deadline(req);
  lock = std::make_unique<TableCartLock>(db, table_number, until);
  try {
    // The table's lock keeps every other writer of these lines out.
    // The page bills what its confirmation showed, or nothing.
    if (shown_revision && model::table_revision(db, table_number) != *shown_revision) {
      auto now = model::table_cart(db, table_number);
      db.rollback();
      lock.reset();
      return CheckoutOutcome{std::nullopt, 0, std::move(now)};
    }
    auto stored = model::cart_lines_with_products(db, table_number);
    if (stored.empty()) {
      db.rollback();
      lock.reset();
      return CheckoutOutcome{};
    }
    std::vector<model::CartItem> lines;
    std::vector<model::Product> products;
    std::vector<TotalsLine> totals_lines;
    for (auto& [line, product] : stored) {
      if (!product) throw std::runtime_error("Product " + std::to_string(line.product_id) + " no longer exists");
      totals_lines.push_back({line.price, line.quantity, product->taxed()});
      lines.push_back(line);
      products.push_back(std::move(*product));
    }
    ReceiptTotals totals = compute_receipt_totals(totals_lines, discount_percent);

    auto user_id = access::current_user_id(req);
    if (!user_id) throw std::runtime_error("The signed-in user no longer exists");

    model::NewReceipt receipt;
    receipt.table_number = table_number;
    receipt.user_id = *user_id;
    receipt.subtotal = from_cents(totals.subtotal);
    receipt.discount = from_cents(totals.discount);
    receipt.total = from_cents(totals.total);
    receipt.created_at = db::local_now();
    receipt.service_type = "table";
    std::vector<long long> line_ids;
    for (const auto& line : lines) line_ids.push_back(line.id);
    model::delete_cart_items(db, line_ids);

    // Numbered last: the counter row stays locked until the commit.
    long long receipt_id = insert_numbered_receipt(db, receipt);
    std::vector<model::NewReceiptItem> items;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      model::NewReceiptItem item;
      item.receipt_id = receipt_id;
      item.product_name = products[i].name;
      item.quantity = lines[i].quantity;
      item.price = lines[i].price;
      items.push_back(std::move(item));
    }
    model::insert_receipt_items(db, items);
    model::raise_table_revision(db, table_number);
    const long long revision = model::table_revision(db, table_number);
    commit_table_write(db, table_number, until);
    return CheckoutOutcome{receipt.order_code, revision};
  } catch (...) {
    db.rollback();
    lock.reset();
    throw;
  }
}

// The revision the page's confirmation was built from: absent, or a whole number.
std::optional<long long> shown_revision(const Json& body) {
  auto it = body.find("revision");
  if (it == body.end()) return std::nullopt;
  // A number past the largest revision reads as another revision: the table has changed.
  if (it->is_number_integer()) return it->get<long long>();
  throw std::invalid_argument("revision must be a whole number");
}

}  // namespace

http::Response checkout(http::Request& req) {
  if (!req.session.username()) return error_answer("Unauthorized", 401);
  if (!req.session.permission("can_access_tables_section")) return error_answer("Access denied", 403);
  const long long table_number = req.param_int("table_number");
  // What the body cannot be used for is refused before the cart is read.
  Json body = object_body(req, EmptyBody::as_object);
  double discount_percent = 0;
  std::optional<long long> revision;
  try {
    if (body.contains("discount_percent")) discount_percent = discount_percent_value(body["discount_percent"]);
    revision = shown_revision(body);
  } catch (const std::invalid_argument& e) {
    return error_answer(e.what(), 400);
  }
  try {
    // Money off needs its own flag; a checkout without it stays open to the table staff.
    if (discount_percent > 0 && !access::has_permission(req, "can_apply_discounts")) return access::access_denied_json();
    // More than the whole amount off is no sale; NaN, 0 and below mean no discount.
    if (std::isinf(discount_percent) || discount_percent > 100) return error_answer("Invalid discount", 400);

    std::unique_ptr<TableCartLock> lock;
    auto outcome = store_receipt(req, table_number, discount_percent, revision, lock);
    if (outcome.changed) {
      Json answer = stored_cart_answer(*outcome.changed);
      answer["success"] = false;
      answer["error"] = kTableChanged;
      return http::Response::json(answer, 409);
    }
    if (!outcome.order_code) return error_answer("Cart is empty", 400);

    // Every line the lock let it read is gone: the table is empty.
    announce_cart_after_answer(req, table_number, std::move(lock), model::TableCart{{}, false, outcome.revision});
    return http::Response::json(Json{{"success", true},
                                     {"redirect_url", receipt_details_url(*outcome.order_code)},
                                     {"revision", outcome.revision}});
  } catch (const std::exception& e) {
    req.db->rollback();
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace pos
