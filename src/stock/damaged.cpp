// Damaged goods leave stock through a write-off that names its product, its
// quantity and why. Only the product's own stock moves, never its recipe's.
#include <stdexcept>

#include "access/gates.hpp"
#include "access/guard.hpp"
#include "core/bounds.hpp"
#include "core/model/catalogue.hpp"
#include "core/model/stock.hpp"
#include "platform/util/cents.hpp"
#include "platform/util/log.hpp"
#include "shared/formats.hpp"
#include "shared/request_body.hpp"
#include "shared/text_fields.hpp"
#include "stock/stock.hpp"
#include "stock/stock_rows.hpp"

namespace pos::stock {

using http::Response;

namespace {

constexpr const char* kInventoryFlag = "can_manage_inventory";

Response failure(const std::string& text) { return Response::json(Json{{"success", false}, {"error", text}}, 200); }

}  // namespace

Response damaged_products(http::Request& req) {
  if (!access::has_permission(req, kInventoryFlag)) return access::access_denied_text();
  db::Session& db = *req.db;
  const auto products = model::all_products(db);
  std::unordered_map<long long, const model::Product*> by_id;
  for (const auto& p : products) by_id.emplace(p.id, &p);
  const auto users = usernames(db);
  // The write-offs grow with the years: each row's values are made as its turn comes.
  const auto damaged = model::all_damaged_products(db);
  return core::render_list_template(
      req, "inventory/damaged_products.html",
      Json{{"products", product_rows(products)}, {"permissions", req.session.permissions()}}, "damaged_items",
      damaged.size(), [&](std::size_t i) {
        const auto& d = damaged[i];
        const auto it = by_id.find(d.product_id);
        return Json{{"id", d.id},
                    {"product", it == by_id.end() ? Json(nullptr) : product_row(*it->second)},
                    {"user", user_row(users, d.user_id)},
                    {"quantity", d.quantity},
                    {"quantity_text", stock_text(d.quantity)},
                    {"reason", d.reason},
                    {"created_at", d.created_at ? Json(*d.created_at) : Json(nullptr)}};
      });
}

Response add_damaged_product(http::Request& req) {
  if (!access::has_permission(req, kInventoryFlag)) return access::access_denied_failure();
  db::Session& db = *req.db;
  try {
    // Every member is read before the database is asked anything.
    const Json body = object_body(req);
    const auto product_id = product_id_of(required_member(body, "product_id"));
    const Json& quantity_value = required_member(body, "quantity");
    if (!quantity_value.is_number()) refuse_member("quantity", "a number");
    const Json& reason = required_member(body, "reason");
    if (!reason.is_string()) refuse_member("reason", "a text");
    const auto product = product_id ? model::find_product(db, *product_id) : std::nullopt;
    if (!product) return failure("Product not found");

    const double typed = quantity_value.get<double>();
    if (typed < 0 || !within_bounds(typed, Figure::quantity)) return failure("Invalid quantity");
    // On the stock's own decimals, as a count: writing off the whole stock
    // shown (0.0005) takes exactly that and leaves 0.
    const double quantity = round_stock(typed);
    // The test and the take are one statement: two write-offs at once can
    // never take the stock below zero.
    if (!model::take_stock_checked(db, product->id, quantity))
      return failure("The requested quantity is greater than the available stock");

    check_text(reason.get_ref<const std::string&>(), {"damaged_product", "reason", "reason"});
    const auto user_id = access::current_user_id(req);
    if (!user_id) throw std::runtime_error("No signed-in user");
    model::insert_damaged_product(db, {product->id, *user_id, quantity, reason.get<std::string>()});
    db.commit();
    return Response::json(Json{{"success", true}});
  } catch (const BodyRefusal& refusal) {
    return Response::json(Json{{"success", false}, {"error", refusal.what()}}, 400);
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error adding damaged product: ", e.what());
    return failure(core::answer_text(e));
  }
}

}  // namespace pos::stock
