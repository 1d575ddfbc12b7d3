// The counter receipt: a stored receipt under the label of counter service,
// without a table number.
#include <stdexcept>

#include "core/app.hpp"
#include "core/model/users.hpp"
#include "pos/counter_service.hpp"
#include "pos/receipts.hpp"

namespace pos {

// An unknown order code flashes an error and redirects to the counter page, while a receipt whose
// seller is gone throws instead.
http::Response receipt_american(http::Request& req) {
  db::Session& db = *req.db;
  auto stored = model::find_receipt_by_code(db, req.param("order_code"));
  if (!stored) {
    req.session.flash("الفاتورة غير موجودة", "error");
    return core::redirect_to("american_service");
  }
  auto seller = model::find_user(db, stored->user_id);
  if (!seller) throw std::runtime_error("The receipt's user " + std::to_string(stored->user_id) + " no longer exists");
  // The receipt's time is shown on a 12-hour clock with AM or PM.
  ReceiptPage page = stored_receipt_page(db, *stored, seller->username, "%I:%M %p");
  Json values = stored_receipt_context(req, page);
  // The stored context is built first, then table_number is removed and service_type replaced, so
  // counter receipts show no table.
  values.erase("table_number");
  values["service_type"] = "American Service";
  return core::render_template(req, "Receipt/receipt.html", std::move(values));
}

}  // namespace pos
