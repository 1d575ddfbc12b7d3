// Corrections of a stored receipt: cancelling one line, cancelling what is
// still open, and taking back part or all of a line. Each one locks the
// receipt row before it reads the lines, so two corrections of one receipt
// never both act on the same open line.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "access/gates.hpp"
#include "platform/db/retry.hpp"
#include "platform/util/log.hpp"
#include "pos/correction_rules.hpp"
#include "pos/corrections.hpp"
#include "pos/stock_rule.hpp"
#include "shared/answers.hpp"

namespace pos {

namespace {

constexpr const char* kCancelFlag = "can_cancel_orders";

http::Response failure_answer(const std::string& error, int status) {
  return http::Response::json(Json{{"success", false}, {"error", error}}, status);
}

// A refusal found under the receipt's lock: nothing was written, and the lock
// goes at once.
http::Response refuse(db::Session& db, http::Response answer) {
  db.rollback();
  return answer;
}

struct OpenLine {
  model::Receipt receipt;
  std::vector<model::ReceiptItem> lines;  // all of the receipt's lines
  model::ReceiptItem line;
};

// The receipt locked, with the open line asked for; or the refusal, in the
// route's answer shape.
std::variant<OpenLine, http::Response> lock_open_line(db::Session& db, const std::string& order_code,
                                                      long long item_id,
                                                      http::Response (*answer)(const std::string&, int)) {
  auto receipt = model::lock_receipt_by_code(db, order_code);
  if (!receipt) return refuse(db, answer("Receipt not found", 404));
  auto lines = model::receipt_items(db, receipt->id);
  auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.id == item_id; });
  if (line == lines.end()) return refuse(db, answer("Item not found", 404));
  if (!is_open_line(*line)) return refuse(db, answer("Item already cancelled", 400));
  model::ReceiptItem found = *line;
  return OpenLine{std::move(*receipt), std::move(lines), std::move(found)};
}

// The money given back for `units` of `line`; the correction that leaves no
// line open gives back all that is left.
Cents refund_of(const model::Receipt& receipt, const std::string& status_after, const model::ReceiptItem& line,
                long long units) {
  return status_after == "cancelled" ? refundable_cents(receipt) : line_refund_cents(receipt, line.price, units);
}

}  // namespace

http::Response cancel_receipt_item(http::Request& req) {
  if (!access::has_permission(req, kCancelFlag)) return access::access_denied_json();
  db::Session& db = *req.db;
  const std::string order_code = req.param("order_code");
  const long long item_id = req.param_int("item_id");
  try {
    return db::retry_on_deadlock(db, [&]() -> http::Response {
      auto found = lock_open_line(db, order_code, item_id, error_answer);
      if (auto* refusal = std::get_if<http::Response>(&found)) return std::move(*refusal);
      const auto& [receipt, lines, line] = std::get<OpenLine>(found);

      // The goods stay out of stock: a line cancel records money only.
      const std::string status = receipt_status_after_cancel(lines, line.id);
      model::cancel_receipt_line(db, line.id, db::local_now());
      model::record_receipt_correction(db, receipt.id, status,
                                       cancelled_amount_after(receipt, refund_of(receipt, status, line, line.quantity)));
      db.commit();
      return http::Response::json(Json{{"success", true}});
    });
  } catch (const std::exception& e) {
    db.rollback();
    return error_answer(core::answer_text(e), 500);
  }
}

http::Response cancel_receipt(http::Request& req) {
  if (!access::has_permission(req, kCancelFlag)) return access::access_denied_json();
  db::Session& db = *req.db;
  const std::string order_code = req.param("order_code");
  try {
    return db::retry_on_deadlock(db, [&]() -> http::Response {
      auto receipt = model::lock_receipt_by_code(db, order_code);
      if (!receipt) return refuse(db, error_answer("Receipt not found", 404));
      if (receipt->status == "cancelled") return refuse(db, error_answer("Receipt already cancelled", 400));

      std::vector<model::ReceiptItem> open;
      std::vector<std::string> names;
      for (auto& line : model::receipt_items(db, receipt->id)) {
        if (!is_open_line(line)) continue;
        model::cancel_receipt_line(db, line.id, db::utc_now());
        names.push_back(line.product_name);
        open.push_back(std::move(line));
      }
      const bool any_open = !open.empty();
      // Nothing stays open: what is left of the receipt goes back.
      const Cents refunded = any_open ? refundable_cents(*receipt) : 0;
      auto products = model::find_products_by_names(db, names);
      std::vector<std::pair<model::Product, long long>> goods;
      for (std::size_t i = 0; i < open.size(); ++i)
        // A product renamed or deleted since the sale gets nothing back.
        if (products[i]) goods.emplace_back(std::move(*products[i]), open[i].quantity);
      // Product rows locked in one order, so cancels of receipts that share products queue instead of deadlocking.
      std::sort(goods.begin(), goods.end(), [](const auto& x, const auto& y) { return x.first.id < y.first.id; });
      for (const auto& [product, units] : goods) put_back_stock(db, product, units);
      model::record_receipt_correction(db, receipt->id, "cancelled", cancelled_amount_after(*receipt, refunded));
      db.commit();
      return http::Response::json(Json{{"success", true},
                                       {"message", "Receipt cancelled successfully"},
                                       {"cancelled_amount", any_open ? Json(from_cents(refunded)) : Json(0)}});
    });
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error cancelling receipt: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

// A body that is no JSON object, or a new_quantity that is no whole number, is
// refused before anything is read; other failures (the database) leave the
// view for the login guard; nothing is committed before the end.
http::Response return_receipt_item(http::Request& req) {
  if (!access::has_permission(req, kCancelFlag)) return access::access_denied_failure();
  db::Session& db = *req.db;
  const std::string order_code = req.param("order_code");
  const long long item_id = req.param_int("item_id");

  long long kept = 0;
  try {
    const Json body = object_body(req);
    if (body.contains("new_quantity")) kept = read_new_quantity(body["new_quantity"]);
  } catch (const BodyRefusal& refusal) {
    return failure_answer(refusal.what(), 400);
  }

  return db::retry_on_deadlock(db, [&]() -> http::Response {
    auto found = lock_open_line(db, order_code, item_id, failure_answer);
    if (auto* refusal = std::get_if<http::Response>(&found)) return std::move(*refusal);
    const auto& [receipt, lines, line] = std::get<OpenLine>(found);
    auto product = model::find_product_by_name(db, line.product_name);
    if (!product) return refuse(db, failure_answer("Product not found in System", 400));
    if (kept < 0) return refuse(db, failure_answer("Quantity cannot be negative", 400));
    if (kept >= line.quantity)
      return refuse(db, failure_answer("New quantity must be less than original quantity", 400));

    const long long returned = line.quantity - kept;
    const std::string status = kept == 0 ? receipt_status_after_cancel(lines, line.id) : "partially_cancelled";
    const double refund = from_cents(refund_of(receipt, status, line, returned));
    const double cancelled_amount = cancelled_amount_after(receipt, to_cents(refund));
    model::record_receipt_return(db, {line.id, returned, kept}, db::utc_now());
    Json answer;
    if (kept == 0) {
      model::cancel_receipt_line(db, line.id, db::utc_now());
      model::record_receipt_correction(db, receipt.id, status, cancelled_amount);
      answer = Json{{"success", true},
                    {"message", "Item cancelled successfully"},
                    {"new_status", "cancelled"},
                    {"returned_quantity", returned},
                    {"cancelled_amount", refund}};
    } else {
      model::reduce_receipt_line(db, line.id, kept);
      model::record_receipt_correction(db, receipt.id, status, cancelled_amount);
      answer = Json{{"success", true},
                    {"message", "Item quantity reduced successfully"},
                    {"new_status", "modified"},
                    {"old_quantity", line.quantity},
                    {"new_quantity", kept},
                    {"returned_quantity", returned},
                    {"cancelled_amount", refund}};
    }
    put_back_stock(db, *product, returned);
    db.commit();
    return http::Response::json(answer);
  });
}

}  // namespace pos
