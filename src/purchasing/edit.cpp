// Correcting a stored invoice: changed quantities and removed lines move the
// stock of their products by the stored quantities, then the invoice gets its
// new status and amounts.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "access/gates.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/purchases.hpp"
#include "core/model/stock.hpp"
#include "platform/db/retry.hpp"
#include "platform/util/cents.hpp"
#include "platform/util/log.hpp"
#include "purchasing/body_values.hpp"
#include "purchasing/purchases.hpp"
#include "purchasing/totals.hpp"
#include "shared/answers.hpp"

namespace pos::purchasing {

namespace {

constexpr const char* kInvalidData = "بيانات غير صالحة";
constexpr const char* kInvoiceNotFound = "فاتورة الشراء غير موجودة";

// Whether the body names an invoice at all: a key of an object, an element of
// an array, a part of a text. Other kinds cannot be asked and are refused.
bool mentions_invoice_number(const Json& body) {
  static const std::string key = "invoice_number";
  if (body.is_object()) return body.contains(key);
  if (body.is_array()) return std::find(body.begin(), body.end(), Json(key)) != body.end();
  if (body.is_string()) return body.get_ref<const std::string&>().find(key) != std::string::npos;
  throw BodyRefusal(kBodyNotObject);
}

// A non-empty list of entries, or nothing when the key is absent or false-like.
const Json* entries(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || is_false_like(*it)) return nullptr;
  if (!it->is_array()) throw BodyRefusal(std::string(key) + " must be a list");
  return &*it;
}

// The entry's line when it belongs to this purchase.
std::optional<model::PurchaseItem> own_line(db::Session& db, const Json& entry, long long purchase_id) {
  if (!entry.is_object()) throw BodyRefusal("each entry must be an object");
  auto line = model::find_purchase_item(db, row_id(required_member(entry, "id"), "id"));
  if (!line || line->purchase_id != purchase_id) return std::nullopt;
  return line;
}

// A new quantity outside the bounds, or not above 0 once kept to three
// decimals as the page keeps it: the request's data is invalid.
struct InvalidQuantity : std::invalid_argument {
  InvalidQuantity() : std::invalid_argument(kInvalidData) {}
};

double new_quantity_of(const Json& entry) {
  const double q = json_number(required_member(entry, "newQuantity"), "newQuantity");
  if (!within_bounds(q, Figure::quantity)) throw InvalidQuantity();
  const double kept = round_quantity(q);
  if (!(kept > 0)) throw InvalidQuantity();
  return kept;
}

struct StockMove {
  long long product_id = 0;
  double delta = 0;
};

enum class Outcome { not_found, unchanged, changed };

struct EditResult {
  Outcome outcome = Outcome::unchanged;
  std::optional<std::string> status;
};

EditResult edit_invoice(db::Session& db, const std::string& invoice_number, const Json& body) {
  return db::transaction(db, [&]() -> EditResult {
    // Locked before its lines are read: a second edit of this invoice waits
    // here and then sees the lines as the first one left them.
    auto purchase = model::lock_purchase_by_invoice(db, invoice_number);
    if (!purchase) return {Outcome::not_found, std::nullopt};
    const Json* updated = entries(body, "updated_items");
    const Json* deleted = entries(body, "deleted_items");

    std::vector<StockMove> moves;
    bool changed = false;
    if (updated) {
      for (const Json& entry : *updated) {
        auto line = own_line(db, entry, purchase->id);
        if (!line) continue;
        json_number(required_member(entry, "originalQuantity"), "originalQuantity");
        const double new_quantity = new_quantity_of(entry);
        if (new_quantity == line->quantity) continue;
        if (auto product = model::find_product_by_name(db, line->product_name))
          moves.push_back({product->id, new_quantity - line->quantity});
        model::update_purchase_item_quantity(db, line->id, new_quantity);
        changed = true;
      }
    }
    if (deleted) {
      for (const Json& entry : *deleted) {
        auto line = own_line(db, entry, purchase->id);
        if (!line) continue;
        if (auto product = model::find_product_by_name(db, line->product_name)) {
          json_number(required_member(entry, "originalQuantity"), "originalQuantity");
          moves.push_back({product->id, -line->quantity});
        }
        model::delete_purchase_item(db, line->id);
        changed = true;
      }
    }
    if (!changed) return {Outcome::unchanged, purchase->status};

    // Stock rows in id order, so that edits sharing products never deadlock.
    std::stable_sort(moves.begin(), moves.end(),
                     [](const StockMove& a, const StockMove& b) { return a.product_id < b.product_id; });
    for (const StockMove& m : moves) model::adjust_stock(db, m.product_id, m.delta);

    const InvoiceAmounts amounts = amounts_after_edit(model::purchase_items(db, purchase->id));
    purchase->status = amounts.status;
    purchase->subtotal = amounts.subtotal;
    purchase->tax = amounts.tax;
    purchase->total = amounts.total;
    model::update_purchase_amounts(db, *purchase);
    return {Outcome::changed, purchase->status};
  });
}

}  // namespace

http::Response api_update_purchase(http::Request& req) {
  if (!access::has_permission(req, "can_view_purchase_edit")) return access::access_denied_json();
  db::Session& db = *req.db;
  try {
    const Json body = json_body(req);
    if (is_false_like(body) || !mentions_invoice_number(body)) return error_answer(kInvalidData, 400);
    if (!body.is_object()) throw BodyRefusal(kBodyNotObject);
    const Json& number = body["invoice_number"];
    if (number.is_null()) return error_answer(kInvoiceNotFound, 404);
    const std::string invoice_number = text_value(number, "invoice_number");
    const EditResult result = db::retry_on_deadlock(db, [&] { return edit_invoice(db, invoice_number, body); });
    if (result.outcome == Outcome::not_found) return error_answer(kInvoiceNotFound, 404);
    return http::Response::json(Json{{"success", true},
                                     {"message", "Invoice updated successfully"},
                                     {"status", result.status ? Json(*result.status) : Json()}});
  } catch (const InvalidQuantity&) {
    db.rollback();
    return error_answer(kInvalidData, 400);
  } catch (const BodyRefusal& refusal) {
    db.rollback();
    return refusal_answer(refusal);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error updating purchase: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace pos::purchasing
