// Entering a supplier's invoice: the page, the product search, the invoice
// number check, and the save that raises stock.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/app.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/purchases.hpp"
#include "core/model/stock.hpp"
#include "core/model/users.hpp"
#include "platform/db/retry.hpp"
#include "platform/util/cents.hpp"
#include "platform/util/log.hpp"
#include "purchasing/body_values.hpp"
#include "purchasing/purchases.hpp"
#include "purchasing/totals.hpp"
#include "shared/answers.hpp"
#include "shared/formats.hpp"
#include "shared/text_fields.hpp"

namespace pos::purchasing {

namespace {

constexpr const char* kDuplicateInvoice = "رقم الفاتورة موجود بالفعل";

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

struct PostedLine {
  model::Product product;  // found by the posted id
  double quantity = 0;
  double price = 0;
};

struct PostedInvoice {
  model::NewPurchase purchase;
  std::vector<PostedLine> lines;
};

// The line's `code` as the not-found answer words it.
std::string code_text(const Json& line) {
  auto it = line.find("code");
  if (it == line.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Reads the body in the order the save uses it. A line whose product id names
// no product ends the reading with the not-found text; later lines are not read.
PostedInvoice read_invoice(db::Session& db, const Json& body, long long user_id,
                           std::optional<std::string>& missing_product) {
  PostedInvoice in;
  model::NewPurchase& p = in.purchase;
  p.invoice_number = text_value(required_member(body, "invoice_number"), "invoice_number");
  p.supplier_id = row_id(required_member(body, "supplier_id"), "supplier_id");
  // Refused here: the reference's own refusal would name the database.
  if (!model::find_supplier(db, p.supplier_id))
    throw BodyRefusal("supplier_id names no supplier: " + std::to_string(p.supplier_id));
  p.user_id = user_id;
  // What the page keeps: amounts in cents, quantities to three decimals,
  // unit prices to four; each rounded once here.
  auto amount = [](const Json& value, std::string_view key) {
    return round_cents(bounded(number_or_numeric_text(value, key), Figure::amount, key));
  };
  // The posted subtotal and total are checked but not kept: the amounts are
  // worked out from the lines below. The posted tax only tells whether the
  // page applied it.
  amount(required_member(body, "subtotal"), "subtotal");
  p.discount = body.contains("discount") ? amount(body["discount"], "discount") : 0.0;
  const bool taxed = amount(required_member(body, "tax"), "tax") != 0;
  amount(required_member(body, "total"), "total");
  p.status = "completed";
  const Json& products = required_member(body, "products");
  if (!products.is_array()) throw BodyRefusal("products must be a list");
  for (const Json& line : products) {
    if (!line.is_object()) throw BodyRefusal("each product line must be an object");
    const long long id = row_id(required_member(line, "id"), "id");
    auto product = model::find_product(db, id);
    if (!product) {
      missing_product = "Product with code " + code_text(line) + " not found";
      return in;
    }
    // Goods go back to a supplier through the invoice edit, never as a negative line.
    const double quantity = round_quantity(
        bounded(number_or_numeric_text(required_member(line, "quantity"), "quantity"), Figure::quantity, "quantity"));
    if (!(quantity > 0)) throw BodyRefusal("quantity must be above 0");
    const double price = bounded(number_or_numeric_text(required_member(line, "price"), "price"), Figure::amount, "price");
    if (price < 0) throw BodyRefusal("price must not be below 0");
    in.lines.push_back({std::move(*product), quantity, round_unit_price(price)});
  }
  // Each line is within its bounds, so each amount is below 10^17 cents and
  // the check after each addition keeps the sum from overflowing.
  constexpr Cents kLargestSubtotal = static_cast<Cents>(kLargestShownFigure) * 100;
  Cents subtotal = 0;
  for (const auto& line : in.lines) {
    subtotal += amount_cents(line.price, line.quantity);
    if (subtotal > kLargestSubtotal) throw BodyRefusal("the invoice's subtotal is out of range");
  }
  // Money off is at most what the lines come to: more would store a negative
  // total, and a negative discount would raise the total above the lines.
  const Cents discount = to_cents(p.discount);
  if (discount < 0 || discount > subtotal)
    throw BodyRefusal("discount must be between 0 and the subtotal of the lines (" +
                                money_text(from_cents(subtotal)) + ")");
  const InvoiceAmounts amounts = invoice_amounts(subtotal, discount, taxed);
  p.subtotal = amounts.subtotal;
  p.tax = amounts.tax;
  p.total = amounts.total;
  return in;
}

enum class SaveResult { saved, duplicate };

SaveResult store_invoice(db::Session& db, const PostedInvoice& in) {
  return db::transaction(db, [&] {
    model::NewPurchase p = in.purchase;
    p.date = db::local_now();
    long long purchase_id = 0;
    try {
      purchase_id = model::insert_purchase(db, p);
    } catch (const db::Error& e) {
      if (e.duplicate_key()) return SaveResult::duplicate;  // a concurrent save took the number
      throw;
    }
    for (const auto& line : in.lines)
      model::insert_purchase_item(db, {purchase_id, line.product.name, line.quantity, line.price});
    // Stock rows in id order, so that saves sharing products never deadlock.
    std::vector<const PostedLine*> by_product;
    for (const auto& line : in.lines) by_product.push_back(&line);
    std::stable_sort(by_product.begin(), by_product.end(),
                     [](const PostedLine* a, const PostedLine* b) { return a->product.id < b->product.id; });
    for (const PostedLine* line : by_product)
      if (!model::adjust_stock(db, line->product.id, line->quantity))
        throw std::runtime_error("Product " + line->product.code + " was deleted during the save");
    return SaveResult::saved;
  });
}

}  // namespace

http::Response purchase_products(http::Request& req) {
  Json suppliers = Json::array();
  for (const auto& s : model::all_suppliers(*req.db))
    suppliers.push_back(Json{{"id", s.id}, {"name", s.name}, {"phone", or_null(s.phone)}, {"email", or_null(s.email)}});
  return core::render_template(req, "purchases/purchase_products.html",
                               Json{{"permissions", req.session.permissions()}, {"suppliers", suppliers}});
}

http::Response search_products(http::Request& req) {
  Json out = Json::array();
  for (const auto& p : model::search_countable_products(*req.db, req.query.get_or("query"))) {
    out.push_back(Json{{"id", p.id},
                       {"code", p.code},
                       {"name", p.name},
                       {"price", p.cost_price},
                       {"unit", or_null(p.unit)},
                       {"is_ingredient", p.is_ingredient ? Json(*p.is_ingredient) : Json()},
                       {"stock_quantity", p.stock_quantity ? Json(*p.stock_quantity) : Json()}});
  }
  return http::Response::json(out);
}

http::Response check_invoice_number(http::Request& req) {
  const std::string number = req.query.get_or("invoice_number");
  const bool exists = !number.empty() && model::invoice_number_taken(*req.db, number);
  return http::Response::json(Json{{"exists", exists}});
}

http::Response save_purchase(http::Request& req) {
  db::Session& db = *req.db;
  const Json body = object_body(req);
  try {
    auto user = model::find_user_by_username(db, req.session.username().value_or(""));
    if (!user) return error_answer("User not found", 404);
    const std::string number = text_value(required_member(body, "invoice_number"), "invoice_number");
    check_text(number, {"purchase", "invoice_number", "invoice_number"});
    if (model::invoice_number_taken(db, number))
      return http::Response::json(Json{{"success", false}, {"error", kDuplicateInvoice}});

    std::optional<std::string> missing_product;
    const PostedInvoice invoice = read_invoice(db, body, user->id, missing_product);
    if (missing_product) return error_answer(*missing_product, 404);

    switch (db::retry_on_deadlock(db, [&] { return store_invoice(db, invoice); })) {
      case SaveResult::duplicate:
        return http::Response::json(Json{{"success", false}, {"error", kDuplicateInvoice}});
      case SaveResult::saved:
        break;
    }
    return http::Response::json(Json{{"success", true}});
  } catch (const BodyRefusal& refusal) {
    db.rollback();
    return refusal_answer(refusal);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error saving purchase: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace pos::purchasing
