// Counter sales: checking a counter cart's stock, and the counter checkout,
// which records the sale at the products' own prices and takes its stock. A
// sale sent again under the `sale_id` of one already stored stores nothing and
// is answered with that sale's receipt.
#include <cmath>
#include <optional>
#include <stdexcept>

#include "access/gates.hpp"
#include "access/guard.hpp"
#include "core/bounds.hpp"
#include "core/model/catalogue.hpp"
#include "platform/util/log.hpp"
#include "pos/cart_input.hpp"
#include "pos/counter_service.hpp"
#include "pos/receipt_rules.hpp"
#include "pos/stock_rule.hpp"
#include "shared/answers.hpp"

namespace pos {

namespace {

class Refusal : public std::exception {
 public:
  Refusal(std::string error, int status, Json extra = Json::object())
      : error(std::move(error)), status(status), extra(std::move(extra)) {}
  const char* what() const noexcept override { return error.c_str(); }
  http::Response answer() const {
    Json body = extra;
    body["error"] = error;
    return http::Response::json(body, status);
  }
  std::string error;
  int status;
  Json extra;  // more members of the answer
};

// A figure the page must post: a JSON number.
double posted_figure(const Json& body, const char* key) {
  const Json& value = required_member(body, key);
  if (!value.is_number()) refuse_member(key, "a number");
  return value.get<double>();
}

// The shortage refusal of the counter: the kit and its ingredient, without figures.
std::string shortage_refusal(const SaleShortage& shortage) {
  return shortage.basis == StockBasis::recipe ? short_ingredient_message(shortage.product_name, shortage.shortage.name)
                                              : own_stock_message(shortage.shortage.name, shortage.shortage.available);
}

// A line of a counter sale as the server prices it.
struct CounterLine {
  model::Product product;
  long long quantity = 0;
  double posted_price = 0;
};

// Takes (or with `apply` false, only tests) the stock of the lines; refuses a
// shortage; false when the stock moved under the sale and it must run again.
bool take_stock(db::Session& db, const std::vector<CounterLine>& lines, bool apply) {
  std::vector<SaleLine> sale;
  for (const auto& line : lines) sale.push_back({&line.product, static_cast<double>(line.quantity)});
  SaleTakeResult take = take_stock_of_sale(db, sale, apply);
  if (take.refusal) throw Refusal(*take.refusal, 400);
  if (take.shortage) throw Refusal(shortage_refusal(*take.shortage), 400);
  return take.outcome != SaleTake::stock_moved;
}

struct Money {
  double subtotal = 0;
  double discount = 0;
  double total = 0;
};

// The posted figures (or a line's price) that differ from the server's: the
// page priced the cart with what it loaded, and gets the current prices back.
[[noreturn]] void refuse_totals(const std::vector<CounterLine>& lines) {
  Json prices = Json::array();
  for (const auto& line : lines)
    prices.push_back(Json{{"product_id", line.product.id},
                          {"price", line.product.selling_price},
                          {"has_tax", line.product.taxed()}});
  throw Refusal("Invalid totals", 400, Json{{"prices", prices}});
}

// The server's own figures, in cents; the posted ones must agree with them to
// the cent. Any discount from nothing to the whole subtotal is taken.
struct PostedMoney {
  double subtotal = 0;
  double discount_amount = 0;
  double final_total = 0;
};

Money checked_money(const PostedMoney& posted, const std::vector<CounterLine>& lines) {
  std::vector<TotalsLine> totals_lines;
  for (const auto& line : lines)
    totals_lines.push_back({line.product.selling_price, line.quantity, line.product.taxed()});
  ReceiptTotals own = compute_receipt_totals(totals_lines, 0);

  const Cents subtotal = to_cents(posted.subtotal);
  const double posted_discount = posted.discount_amount;
  const Cents final_total = to_cents(posted.final_total);
  for (const auto& line : lines)
    if (to_cents(line.posted_price) != to_cents(line.product.selling_price)) refuse_totals(lines);
  if (subtotal != own.subtotal) refuse_totals(lines);
  const Cents discount = to_cents(posted_discount);
  if (!(posted_discount >= 0) || discount > own.subtotal)
    throw Refusal("Invalid discount", 400);
  const Cents total = own.subtotal - discount + own.tax;
  if (final_total != total) refuse_totals(lines);

  return Money{from_cents(own.subtotal), from_cents(discount), from_cents(total)};
}

// The order code of the sale: the one stored now or, under an id that a sale
// already holds, that sale's; none when it must run again.
std::optional<std::string> record_sale(http::Request& req, const std::vector<CounterLine>& lines, const Money& money,
                                       const std::optional<std::string>& sale_id) {
  db::Session& db = *req.db;
  // The id first: a send of the same sale still running holds it, and this
  // waits for it rather than test the stock that sale is taking.
  if (sale_id && !model::claim_counter_sale(db, *sale_id)) {
    db.rollback();
    return model::counter_sale_code(db, *sale_id);
  }
  if (!take_stock(db, lines, true)) return std::nullopt;

  auto user_id = access::current_user_id(req);
  if (!user_id) throw std::runtime_error("The signed-in user no longer exists");
  model::NewReceipt receipt;
  receipt.table_number = 0;
  receipt.user_id = *user_id;
  receipt.subtotal = money.subtotal;
  receipt.discount = money.discount;
  receipt.total = money.total;
  receipt.created_at = db::local_now();
  receipt.service_type = "american";
  // Numbered last: the counter row stays locked until the commit.
  long long receipt_id = insert_numbered_receipt(db, receipt);

  std::vector<model::NewReceiptItem> items;
  for (const auto& line : lines) {
    model::NewReceiptItem item;
    item.receipt_id = receipt_id;
    item.product_name = line.product.name;  // the stored name, which returns look up
    item.quantity = line.quantity;
    item.price = line.product.selling_price;
    items.push_back(std::move(item));
  }
  model::insert_receipt_items(db, items);
  if (sale_id) model::record_counter_sale(db, *sale_id, receipt_id);
  db.commit();
  return receipt.order_code;
}

// The answer of a stored sale: where its receipt is.
http::Response sale_answer(const std::string& order_code) {
  return http::Response::json(Json{{"success", true}, {"redirect_url", "/receipt_american/" + order_code}});
}

}  // namespace

http::Response save_cart_american(http::Request& req) {
  if (!req.session.permission("can_access_tables_section")) return access::access_denied_json();
  db::Session& db = *req.db;
  const Json body = json_body(req);
  try {
    if (is_false_like(body) || !body.is_object() || !body.contains("cart")) return error_answer(kInvalidCart, 400);
    const auto posted = posted_cart_lines(body["cart"]);
    if (!posted) return error_answer(kInvalidCart, 400);
    std::vector<std::string> names;
    for (const auto& line : *posted) names.push_back(line.product_name);
    auto products = model::find_products_by_names(db, names);
    std::vector<CounterLine> lines;
    std::optional<std::string> missing;
    for (std::size_t i = 0; i < posted->size() && !missing; ++i) {
      if (products[i]) {
        lines.push_back({std::move(*products[i]), (*posted)[i].quantity, 0});
      } else {
        missing = (*posted)[i].product_name;
      }
    }
    // The lines before a missing product are tested first, as line by line.
    // Stock leaves only with a receipt: the check takes nothing.
    take_stock(db, lines, false);
    if (missing) return error_answer("Product " + *missing + " not found", 400);
    db.rollback();
    log_line("Successfully saved cart and updated inventory");
    return http::Response::json(Json{{"message", "Cart saved successfully"}});
  } catch (const Refusal& r) {
    db.rollback();
    return r.answer();
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error saving cart: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

http::Response checkout_american(http::Request& req) {
  if (!req.session.permission("can_access_tables_section")) return access::access_denied_json();
  db::Session& db = *req.db;
  Json body = json_body(req);
  try {
    if (is_false_like(body)) body = Json::object();
    if (!body.is_object()) return error_answer(kInvalidCart, 400);
    const PostedWriteId sale_id = posted_write_id(body, "sale_id");
    if (sale_id.malformed) return error_answer(kInvalidCart, 400);
    // Money off needs its own flag, checked before anything is read from the database.
    const Json discount = body.value("discount_amount", Json());
    if (discount.is_number() && discount.get<double>() > 0 && !access::has_permission(req, "can_apply_discounts"))
      return access::access_denied_json();
    const Json cart = body.contains("cart") ? body["cart"] : Json::array();
    if (is_false_like(cart)) return error_answer("Cart is empty", 400);
    const auto posted = posted_cart_lines(cart);
    if (!posted) return error_answer(kInvalidCart, 400);
    // A sale's line also names its product by id and the price the page showed.
    std::vector<long long> ids;
    std::vector<double> prices;
    for (const auto& line : *posted) {
      const Json& fields = *line.line;
      const bool shaped = fields.contains("product_id") && fields["product_id"].is_number_integer() &&
                          fields.contains("price") && fields["price"].is_number();
      if (!shaped) return error_answer(kInvalidCart, 400);
      ids.push_back(fields["product_id"].get<long long>());
      prices.push_back(fields["price"].get<double>());
    }
    // The figures are read before the products: a body that lacks one stores nothing.
    const PostedMoney posted_money{posted_figure(body, "subtotal"), posted_figure(body, "discount_amount"),
                                   posted_figure(body, "final_total")};
    // A sale sent again after its answer was lost is answered as the first
    // was, whatever prices and stock are now.
    if (sale_id.id)
      if (const auto stored = model::counter_sale_code(db, *sale_id.id)) {
        db.rollback();
        return sale_answer(*stored);
      }

    auto products = model::find_products(db, ids);
    std::vector<CounterLine> lines;
    for (std::size_t i = 0; i < posted->size(); ++i) {
      if (!products[i]) return error_answer("Product " + (*posted)[i].product_name + " not found", 404);
      lines.push_back({std::move(*products[i]), (*posted)[i].quantity, prices[i]});
    }
    Money money = checked_money(posted_money, lines);

    return sale_answer(retry_sale(db, [&] { return record_sale(req, lines, money, sale_id.id); }));
  } catch (const Refusal& r) {
    db.rollback();
    return r.answer();
  } catch (const BodyRefusal& r) {
    db.rollback();
    return refusal_answer(r);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error in counter checkout: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

}  // namespace pos
