// Taking units of a saved line off a table's cart: a manager's password
// authorises it; the units named (what the manager was shown) come off the
// line and go back into stock, and the line goes when none is left. Units
// another screen added since stay on it.
#include <stdexcept>

#include "access/auth.hpp"
#include "access/gates.hpp"
#include "access/guess_delay.hpp"
#include "access/notifier.hpp"
#include "core/app.hpp"
#include "core/model/users.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/db/retry.hpp"
#include "platform/util/log.hpp"
#include "pos/correction_rules.hpp"
#include "pos/corrections.hpp"
#include "pos/tables.hpp"
#include "shared/answers.hpp"

namespace pos {

namespace {

constexpr const char* kMembers[] = {"product_id", "table_number", "quantity", "manager_password"};
constexpr const char* kRefused = "كلمة مرور المدير غير صحيحة أو ليس لديه صلاحية إلغاء";

access::GuessDelay& guesses() {
  static access::GuessDelay delay;
  return delay;
}

http::Response removal_busy(http::Request&) { return error_answer(access::kBusy, 503); }

// The signed cookie names the user whose guesses are counted; one without wrong
// manager passwords lately is clean. One whose wait is not over is answered at once
// with the wait left: a removal is never held, its dialog waits for nothing.
core::App::Admission admit_removal(http::Request& req) {
  auto user = req.session.user_id();
  if (!user) return {};  // signed out by the guard
  const std::string key = std::to_string(*user);
  const auto now = access::GuessDelay::Clock::now();
  if (!guesses().admit(key, now, access::GuessDelay::Clock::duration::zero())) {
    const std::string message = access::too_many_attempts(guesses().wait_left(key, now));
    return {[message](http::Request&) { return error_answer(message, 429); }};
  }
  return {{}, now, guesses().failed_lately(key, now) ? FairLane::Rank::ordinary : FairLane::Rank::first};
}

// The user whose own flags grant the cancel right and whose password this is.
// A page may name the manager, which spares verifying every manager's hash.
bool manager_authorises(db::Session& db, const Json& body) {
  const Json& password = body["manager_password"];
  if (!password.is_string()) return false;
  std::vector<model::User> candidates;
  auto named = body.find("manager_username");
  if (named != body.end() && named->is_string() && !named->get_ref<const std::string&>().empty()) {
    // Names match as at sign-in.
    if (auto user = model::find_user_by_username(db, named->get_ref<const std::string&>())) candidates.push_back(*user);
  } else {
    candidates = model::users_with_any_row_granting(db, "can_cancel_orders");
  }
  const auto flag = *model::permission_flag_index("can_cancel_orders");
  for (const auto& user : candidates) {
    if (!model::permission_flags(db, user.id)[flag]) continue;
    if (crypto::verify_password(password.get_ref<const std::string&>(), user.password)) return true;
  }
  return false;
}

struct Removal {
  std::optional<http::Response> refusal;
  model::TableCart cart;  // the table as the removal left it
};

Removal remove_line(db::Session& db, long long table_number, long long product_id, long long quantity,
                    WriteDeadline until) {
  TableCartLock lock(db, table_number, until);
  try {
    auto line = model::find_cart_item(db, table_number, product_id);
    if (!line) {
      db.rollback();
      return {error_answer("المنتج غير موجود في السلة", 404)};
    }
    auto product = model::find_product(db, product_id);
    if (!product) {
      db.rollback();
      return {error_answer("المنتج غير موجود", 404)};
    }
    // Never more back than the line took out.
    if (quantity > line->quantity) {
      db.rollback();
      return {error_answer("Invalid quantity", 400)};
    }
    // Stock goes back only with the units that this request took off.
    if (!model::take_units_off_cart_item(db, line->id, quantity)) {
      db.rollback();
      return {error_answer("المنتج غير موجود في السلة", 404)};
    }
    put_back_stock(db, *product, quantity);
    model::raise_table_revision(db, table_number);
    // Read under the lock, so it is exactly what this removal left.
    auto cart = model::table_cart(db, table_number);
    commit_table_write(db, table_number, until);
    return {std::nullopt, std::move(cart)};
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace

http::Response delete_saved_product(http::Request& req) {
  if (!access::has_permission(req, "can_access_tables_section")) return access::access_denied_json();
  db::Session& db = *req.db;
  // No body at all is missing every member; one of another kind is refused.
  const Json body = object_body(req, EmptyBody::as_object);
  for (const char* member : kMembers)
    if (!body.contains(member) || is_false_like(body[member])) return error_answer("Missing required data", 400);
  for (const char* member : {"product_id", "table_number"})
    if (!body[member].is_number() && !body[member].is_string()) refuse_member(member, "a number");
  if (!body["manager_password"].is_string()) refuse_member("manager_password", "a text");
  text_member(body, "manager_username");
  try {
    auto quantity = posted_whole_number(body["quantity"]);
    if (!body["quantity"].is_number() || !quantity || *quantity < 1) return error_answer("Invalid quantity", 400);
    const auto user = req.session.user_id().value_or(0);
    if (!manager_authorises(db, body)) {
      guesses().failed(std::to_string(user), access::GuessDelay::Clock::now());
      return error_answer(kRefused, 403);
    }
    guesses().succeeded(std::to_string(user));

    const Json& posted_table = body["table_number"];
    auto table_number = posted_whole_number(posted_table);
    auto product_id = posted_whole_number(body["product_id"]);
    if (!table_number || !product_id) return error_answer("المنتج غير موجود في السلة", 404);

    const WriteDeadline until = table_write_deadline(req);
    Removal removal =
        db::retry_on_deadlock(db, [&] { return remove_line(db, *table_number, *product_id, *quantity, until); });
    if (removal.refusal) return *removal.refusal;

    const char* status = table_status_word(removal.cart.occupied);
    // The table as read after the commit; another writer may have changed it
    // since, which its revision tells the screens.
    if (auto told = access::notify_update(db, "cart_update", Json{{"table_number", posted_table}}))
      announce_status(posted_table, table_status_word(told->occupied), told->revision);
    // The answer carries the table as the removal left it, so the page shows the
    // line gone whatever happens to its reads and notices after.
    return http::Response::json(with_stored_cart(
        Json{{"success", true}, {"message", "تم حذف المنتج وإعادة الكمية للمخزون"}, {"status", status}}, removal.cart));
  } catch (const std::exception& e) {
    db.rollback();
    log_line("Error in delete_saved_product: ", e.what());
    return error_answer(core::answer_text(e), 500);
  }
}

void use_password_lane_for_removal(core::App& app) {
  app.claim_for_lane(access::kPasswordLane, "delete_saved_product", "POST", removal_busy, admit_removal);
}

}  // namespace pos
