/*
 * Turns stored purchases and their lines into the JSON that pages and answers receive, with
 * display texts beside the raw figures. A line's total is always derived through line_total_cents,
 * and lines_subtotal sums those cents, so lists, pages, exports and subtotals all show figures
 * that agree.
 */
#include "purchasing/page_values.hpp"

#include "platform/db/db.hpp"
#include "platform/http/http.hpp"
#include "shared/formats.hpp"

namespace pos::purchasing {

namespace {
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }
}  // namespace

// Takes the first ten characters, the day part of the stored date-time; a shorter string comes
// back whole, and an empty one as empty.
std::string day_of(const std::string& stored) { return stored.substr(0, 10); }

Json purchase_json(const model::Purchase& p, const std::optional<model::Supplier>& supplier, Json user) {
  // The invoice number is URL-encoded in details_url, so numbers with slashes or spaces still
  // reach the details route.
  Json j{{"id", p.id},
         {"invoice_number", p.invoice_number},
         {"supplier_id", p.supplier_id},
         {"user_id", p.user_id},
         {"date", p.date},
         {"subtotal", p.subtotal},
         {"discount", p.discount},
         {"tax", p.tax},
         {"total", p.total},
         {"status", text_or_null(p.status)},
         {"created_at", text_or_null(p.created_at)},
         {"day_text", day_of(p.date)},
         {"details_url", "/purchase_details/" + http::url_encode(p.invoice_number)},
         {"subtotal_text", money_text(p.subtotal)},
         {"discount_text", money_text(p.discount)},
         {"tax_text", money_text(p.tax)},
         {"total_text", money_text(p.total)}};
  j["supplier"] = supplier ? Json{{"id", supplier->id},
                                  {"name", supplier->name},
                                  {"phone", text_or_null(supplier->phone)},
                                  {"email", text_or_null(supplier->email)}}
                           : Json();
  j["user"] = std::move(user);
  // A missing status reads as empty text, so all three flags are false.
  const std::string status = p.status.value_or("");
  j["is_completed"] = status == "completed";
  j["is_partially_modified"] = status == "partially_modified";
  j["is_cancelled"] = status == "cancelled";
  return j;
}

Json purchase_item_json(const model::PurchaseItem& item) {
  return Json{{"id", item.id},
              {"purchase_id", item.purchase_id},
              {"product_name", item.product_name},
              {"quantity", item.quantity},
              {"price", item.price},
              {"total", from_cents(line_total_cents(item))},
              {"created_at", text_or_null(item.created_at)},
              {"quantity_text", quantity_text(item.quantity)},
              {"price_text", unit_price_text(item.price)},
              {"total_text", money_text(from_cents(line_total_cents(item)))}};
}

Json purchase_items_json(const std::vector<model::PurchaseItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(purchase_item_json(item));
  return out;
}

Cents line_total_cents(const model::PurchaseItem& item) { return amount_cents(item.price, item.quantity); }

// The sum stays in cents and is converted once by its callers; an empty list gives 0.
Cents lines_subtotal(const std::vector<model::PurchaseItem>& items) {
  Cents sum = 0;
  for (const auto& item : items) sum += line_total_cents(item);
  return sum;
}

}  // namespace pos::purchasing
