// Reading stored invoices: the purchases page and list, the invoice page and
// its JSON record.
#include <map>

#include "core/app.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/company.hpp"
#include "core/model/purchases.hpp"
#include "purchasing/invoice_page.hpp"
#include "purchasing/page_values.hpp"
#include "purchasing/purchases.hpp"
#include "shared/answers.hpp"
#include "shared/formats.hpp"
#include "shared/user_rows.hpp"

namespace pos::purchasing {

namespace {

// Flashed on the list, or sent as the 404 error of the JSON record, when no purchase has the
// requested number.
constexpr const char* kInvoiceNotFound = "فاتورة الشراء غير موجودة";
// Flashed when the page of a cancelled invoice is asked for.
constexpr const char* kInvoiceVoid = "This invoice is void and contains no details";
// Supplier name in the JSON record when the supplier row is missing; the list API gives an empty
// name instead.
constexpr const char* kUnknownSupplier = "غير معروف";

// Indexes rows by id; for a repeated id, emplace keeps the first row.
template <class Row>
std::map<long long, Row> by_id(std::vector<Row> rows) {
  std::map<long long, Row> out;
  for (auto& row : rows) out.emplace(row.id, std::move(row));
  return out;
}

// A copy of the row for id, or nullopt when the map has none.
template <class Row>
std::optional<Row> lookup(const std::map<long long, Row>& rows, long long id) {
  auto it = rows.find(id);
  return it == rows.end() ? std::nullopt : std::optional<Row>(it->second);
}

}  // namespace

// Both lists grow with the years: each row's values are made as its turn comes and
// written straight into the answer, so the answer is the one large thing built.
http::Response list_purchases(http::Request& req) {
  // Suppliers and usernames are loaded once up front, so each row costs a map lookup rather than a
  // query.
  db::Session& db = *req.db;
  const auto suppliers = by_id(model::all_suppliers(db));
  const Usernames users = usernames(db);
  const auto purchases = model::purchases_newest_first(db);
  Json values{{"permissions", req.session.permissions()}, {"has_purchases", !purchases.empty()}};
  return core::render_list_template(req, "purchases/list_purchases.html", std::move(values), "purchases",
                                    purchases.size(), [&](std::size_t i) {
                                      const auto& p = purchases[i];
                                      return purchase_json(p, lookup(suppliers, p.supplier_id),
                                                           user_row(users, p.user_id));
                                    });
}

http::Response api_purchases(http::Request& req) {
  db::Session& db = *req.db;
  const auto suppliers = by_id(model::all_suppliers(db));
  const auto purchases = model::purchases_by_id_desc(db);
  // Ordered newest id first. Each entry carries the day part of its date, an empty supplier name
  // when the supplier is unknown, and null for a missing status.
  return http::Response::json_list(purchases.size(), [&](std::size_t i) {
    const auto& p = purchases[i];
    auto supplier = lookup(suppliers, p.supplier_id);
    return Json{{"id", p.id},
                {"invoice_number", p.invoice_number},
                {"date", day_of(p.date)},
                {"supplier_id", p.supplier_id},
                {"supplier_name", supplier ? supplier->name : ""},
                {"total", p.total},
                {"status", p.status ? Json(*p.status) : Json()}};
  });
}

http::Response purchase_details(http::Request& req) {
  db::Session& db = *req.db;
  auto purchase = model::find_purchase_by_invoice(db, req.param("invoice_number"));
  // An unknown number sends the user back to the list with an error flash.
  if (!purchase) {
    req.session.flash(kInvoiceNotFound, "error");
    return core::redirect_to("list_purchases");
  }
  Json contacts = Json::array();
  for (const auto& c : model::all_email_contacts(db)) contacts.push_back(c.to_dict());
  // A cancelled invoice has no details page: the user goes back to the list with a warning flash,
  // as for an unknown number but with its own message.
  if (purchase->status == "cancelled") {
    req.session.flash(kInvoiceVoid, "warning");
    return core::redirect_to("list_purchases");
  }
  // The values shared with the mail come first, then what only the page shows: contacts to mail
  // to, and the discount with its text.
  Json values = invoice_page_values(db, *purchase);
  values["email_contacts"] = contacts;
  values["has_email_contacts"] = !contacts.empty();
  values["discount"] = purchase->discount;
  values["discount_text"] = money_text(purchase->discount);
  return core::render_template(req, "purchases/purchase_details.html", std::move(values));
}

http::Response api_purchase_details(http::Request& req) {
  db::Session& db = *req.db;
  auto purchase = model::find_purchase_by_invoice(db, req.param("invoice_number"));
  if (!purchase) return error_answer(kInvoiceNotFound, 404);
  auto supplier = model::find_supplier(db, purchase->supplier_id);
  Json items = Json::array();
  for (const auto& item : model::purchase_items(db, purchase->id)) {
    // Each line looks up a product by its stored name; product_id is null when no product bears
    // that name.
    auto product = model::find_product_by_name(db, item.product_name);
    items.push_back(Json{{"id", item.id},
                         {"product_id", product ? Json(product->id) : Json()},
                         {"product_name", item.product_name},
                         {"quantity", item.quantity},
                         {"unit_price", item.price},
                         {"total", from_cents(line_total_cents(item))}});
  }
  // Status is null rather than empty text when the purchase has none.
  return http::Response::json(Json{{"id", purchase->id},
                                   {"invoice_number", purchase->invoice_number},
                                   {"date", day_of(purchase->date)},
                                   {"supplier_id", purchase->supplier_id},
                                   {"supplier_name", supplier ? supplier->name : kUnknownSupplier},
                                   {"total", purchase->total},
                                   {"status", purchase->status ? Json(*purchase->status) : Json()},
                                   {"items", items}});
}

}  // namespace pos::purchasing
