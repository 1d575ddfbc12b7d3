// The receipt pages: a table's newest receipt or the preview of its open cart,
// one receipt by its order code, and the same receipt as a JSON record.
#include <stdexcept>

#include "access/gates.hpp"
#include "core/app.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/company.hpp"
#include "core/model/users.hpp"
#include "pos/receipt_rules.hpp"
#include "pos/receipts.hpp"
#include "shared/answers.hpp"
#include "shared/formats.hpp"

namespace pos {

namespace {

constexpr const char* kNoTableReceipt = "لا توجد فاتورة لهذه الطاولة";
constexpr const char* kReceiptNotFound = "الفاتورة غير موجودة";

// Both a full and a partial cancellation count as cancelled. A receipt with no status does not.
bool is_cancelled_status(const std::optional<std::string>& status) {
  return status == "cancelled" || status == "partially_cancelled";
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The lookup throws when the user row is gone. receipt() does not catch this, while
// receipt_details falls back to the session's username instead.
std::string username_of(db::Session& db, long long user_id) {
  auto user = model::find_user(db, user_id);
  if (!user) throw std::runtime_error("The receipt's user " + std::to_string(user_id) + " no longer exists");
  return user->username;
}

// The open cart as checkout would bill it, without a discount; nothing is stored.
std::optional<ReceiptPage> preview_page(http::Request& req, long long table_number) {
  db::Session& db = *req.db;
  auto lines = model::cart_items_of_table(db, table_number);
  if (lines.empty()) return std::nullopt;

  ReceiptPage page;
  page.table_number = table_number;
  std::vector<TotalsLine> totals_lines;
  for (const auto& line : lines) {
    auto product = model::find_product(db, line.product_id);
    if (!product) throw std::runtime_error("Product " + std::to_string(line.product_id) + " no longer exists");
    totals_lines.push_back({line.price, line.quantity, product->taxed()});
    page.cart.push_back(Json{{"product_id", line.product_id},
                             {"product_name", product->name},
                             {"quantity", line.quantity},
                             {"price", line.price},
                             {"price_text", unit_price_text(line.price)},
                             {"amount_text", money_text(from_cents(line_cents(line.price, line.quantity)))}});
  }
  // The discount is passed as 0, so the preview total is subtotal plus tax.
  ReceiptTotals totals = compute_receipt_totals(totals_lines, 0);
  page.subtotal = from_cents(totals.subtotal);
  page.tax_amount = from_cents(totals.tax);
  page.discount = 0;
  // Subtotal and tax are added in cents before conversion, so the printed total equals the sum of
  // the printed parts.
  page.total = from_cents(totals.subtotal + totals.tax);
  page.username = req.session.username().value_or("Unknown");
  // next_order_code only predicts the code; checkout may still issue another.
  page.order_code = next_order_code(db);
  std::tm now = local_moment();
  page.date_str = format_moment(now, "%Y-%m-%d");
  page.time_str = format_moment(now, "%H:%M:%S");
  return page;
}

// This goes through stored_receipt_context so that can_correct and permissions are set on every
// stored-receipt page.
http::Response render_stored(http::Request& req, ReceiptPage& page) {
  return core::render_template(req, "Receipt/receipt.html", stored_receipt_context(req, page));
}

}  // namespace

Json stored_receipt_context(http::Request& req, ReceiptPage& page) {
  // can_correct must be set before receipt_page_context runs, because that call copies the flag
  // into the values.
  page.can_correct = access::has_permission(req, "can_cancel_orders");
  Json values = receipt_page_context(*req.db, page);
  values["permissions"] = req.session.permissions();
  return values;
}

// Returns that kept units lowered the stored quantity, so they are added back to recover what was
// sold. For example, a line cut from 5 to 3 (one return of 2, kept 3) gives sold 5 and returned 2.
// A line cancelled directly with quantity 4 and no returns gives sold 4 and cancelled 4.
LineUnits line_units(const model::ReceiptItem& item, const std::vector<model::ReceiptReturn>& returns) {
  LineUnits units;
  long long lowered = 0;
  bool taken_back_whole = false;
  for (const auto& r : returns) {
    if (r.receipt_item_id != item.id) continue;
    units.returned += r.quantity;
    if (r.kept > 0) lowered += r.quantity;
    else taken_back_whole = true;
  }
  units.sold = item.quantity + lowered;
  // A line that was taken back whole through a return (kept 0) already shows in returned, so it is
  // not counted as cancelled a second time.
  if (item.status == "cancelled" && !taken_back_whole) units.cancelled = item.quantity;
  return units;
}

Json stored_receipt_line(const model::ReceiptItem& item, const std::vector<model::ReceiptReturn>& returns) {
  const LineUnits units = line_units(item, returns);
  std::string corrections;
  if (units.returned > 0) corrections = "مرتجع " + std::to_string(units.returned);
  // When both a return and a cancellation apply, the two parts are joined with a middle dot. With
  // neither, the text stays empty.
  if (units.cancelled > 0) corrections += (corrections.empty() ? "" : " · ") + ("ملغى " + std::to_string(units.cancelled));
  return Json{{"id", item.id},
              {"product_name", item.product_name},
              {"quantity", item.quantity},
              {"price", item.price},
              {"status", optional_text(item.status)},
              {"is_cancelled_line", item.status == "cancelled"},
              {"sold_quantity", units.sold},
              {"returned_quantity", units.returned},
              {"cancelled_quantity", units.cancelled},
              {"corrections_text", corrections},
              {"price_text", unit_price_text(item.price)},
              {"amount_text", money_text(from_cents(line_cents(item.price, units.sold)))}};
}

// Builds the page from the stored receipt row and its lines. The caller picks the time format,
// which is 24-hour in receipt() and 12-hour in receipt_details().
ReceiptPage stored_receipt_page(db::Session& s, const model::Receipt& receipt, std::string username,
                                const char* time_format) {
  ReceiptPage page;
  page.table_number = receipt.table_number;
  const auto returns = model::receipt_returns(s, receipt.id);
  for (const auto& item : model::receipt_items(s, receipt.id)) page.cart.push_back(stored_receipt_line(item, returns));
  page.subtotal = receipt.subtotal;
  // In the cents the page prints, so its figures add up also for rows stored unrounded.
  page.tax_amount = from_cents(to_cents(receipt.total) - to_cents(receipt.subtotal) + to_cents(receipt.discount));
  page.discount = receipt.discount;
  page.total = receipt.total;
  page.username = std::move(username);
  page.order_code = receipt.order_code;
  page.date_str = reformat_stored(receipt.created_at, "%Y-%m-%d");
  page.time_str = reformat_stored(receipt.created_at, time_format);
  // A receipt with no recorded cancelled amount reads as 0, so has_refund comes out false.
  page.cancelled_amount = receipt.cancelled_amount.value_or(0);
  return page;
}

Json receipt_page_context(db::Session& s, const ReceiptPage& page) {
  auto settings = model::get_company_settings(s);
  // The business address shown on the receipt is the company settings' branch name.
  Json values{{"table_number", page.table_number},
              {"cart", page.cart},
              {"subtotal", page.subtotal},
              {"tax_amount", page.tax_amount},
              {"discount", page.discount},
              {"total", page.total},
              {"username", page.username},
              {"order_code", page.order_code},
              {"date_str", page.date_str},
              {"time_str", page.time_str},
              {"business_name", settings.company_name},
              {"business_address", settings.branch_name}};
  // is_cancelled is only set when the page carries one, which only receipt_details provides.
  if (page.is_cancelled) values["is_cancelled"] = *page.is_cancelled;
  // The charged total stays as sold; what corrections gave back is printed beside it.
  values["has_refund"] = page.cancelled_amount > 0;
  values["cancelled_amount_text"] = money_text(page.cancelled_amount);
  // The net total is worked out in cents. For example, total 10.35 with 2.00 given back prints
  // 8.35.
  values["net_total_text"] = money_text(from_cents(to_cents(page.total) - to_cents(page.cancelled_amount)));
  values["can_correct"] = page.can_correct;
  values["subtotal_text"] = money_text(page.subtotal);
  values["tax_amount_text"] = money_text(page.tax_amount);
  values["discount_text"] = money_text(page.discount.get<double>());
  values["total_text"] = money_text(page.total);
  return values;
}

// It looks first for the table's newest stored receipt, then for a preview of its open cart. If
// there is neither, it sets an error flash and redirects to the pos page.
http::Response receipt(http::Request& req) {
  db::Session& db = *req.db;
  const long long table_number = req.param_int("table_number");
  // Once a table has a receipt, its newest one is shown, even while a new order is open.
  if (auto stored = model::latest_receipt_of_table(db, table_number)) {
    ReceiptPage page = stored_receipt_page(db, *stored, username_of(db, stored->user_id), "%H:%M:%S");
    return render_stored(req, page);
  }
  if (auto preview = preview_page(req, table_number)) {
    Json values = receipt_page_context(db, *preview);
    // Nothing is paid yet and the forecast code is not reserved: the page says so.
    values["is_preview"] = true;
    return core::render_template(req, "Receipt/receipt.html", std::move(values));
  }
  req.session.flash(kNoTableReceipt, "error");
  return core::redirect_to("pos");
}

// Requires a session user. An unknown order code sets an error flash and redirects to pos. If the
// receipt's user is gone, the name falls back to the session's username, then to a fixed text.
http::Response receipt_details(http::Request& req) {
  if (!req.session.username()) return core::redirect_to("login");
  db::Session& db = *req.db;
  auto stored = model::find_receipt_by_code(db, req.param("order_code"));
  if (!stored) {
    req.session.flash(kReceiptNotFound, "error");
    return core::redirect_to("pos");
  }
  std::string username;
  if (auto user = model::find_user(db, stored->user_id)) {
    username = user->username;
  } else {
    username = req.session.username().value_or("غير معروف");
  }
  ReceiptPage page = stored_receipt_page(db, *stored, std::move(username), "%I:%M %p");
  page.is_cancelled = is_cancelled_status(stored->status);
  return render_stored(req, page);
}

// Answers JSON 401 without a session user and 404 for an unknown order code. Each item carries the
// same sold, returned and cancelled counts as the HTML page.
http::Response api_receipt_details(http::Request& req) {
  if (!req.session.username()) return error_answer("Unauthorized", 401);
  db::Session& db = *req.db;
  auto stored = model::find_receipt_by_code(db, req.param("order_code"));
  if (!stored) return error_answer(kReceiptNotFound, 404);

  Json items = Json::array();
  const auto returns = model::receipt_returns(db, stored->id);
  for (const auto& item : model::receipt_items(db, stored->id)) {
    const LineUnits units = line_units(item, returns);
    items.push_back(Json{{"id", item.id},
                         {"product_name", item.product_name},
                         {"quantity", item.quantity},
                         {"price", item.price},
                         {"status", optional_text(item.status)},
                         {"sold_quantity", units.sold},
                         {"returned_quantity", units.returned},
                         {"cancelled_quantity", units.cancelled}});
  }
  // A missing cancelled amount reads as 0 and is sent as the integer 0. Otherwise the stored value
  // is sent as is.
  const double cancelled = stored->cancelled_amount.value_or(0);
  // created_at is null in the answer when the receipt has none. Otherwise it is reformatted to
  // date and minutes.
  const std::string created_at = reformat_stored(stored->created_at, "%Y-%m-%d %H:%M");
  return http::Response::json(Json{{"order_code", stored->order_code},
                                   {"table_number", stored->table_number},
                                   {"subtotal", stored->subtotal},
                                   {"tax", 0.0},
                                   {"discount", stored->discount},
                                   {"total", stored->total},
                                   {"cancelled_amount", cancelled == 0 ? Json(0) : Json(cancelled)},
                                   {"status", optional_text(stored->status)},
                                   {"created_at", stored->created_at ? Json(created_at) : Json()},
                                   {"items", items}});
}

}  // namespace pos
