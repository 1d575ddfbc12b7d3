#include "settings/discounts.hpp"

#include "access/gates.hpp"
#include "core/model/sales.hpp"
#include "settings/input.hpp"
#include "shared/request_body.hpp"

namespace pos::settings {

using http::Response;

namespace {

Response error(const std::string& text, int status) { return Response::json(Json{{"error", text}}, status); }

// An id that names no discount is not answered by the route: it ends on the
// error page, like any failure that leaves a guarded view.
[[noreturn]] void discount_not_found(long long id) {
  throw std::runtime_error("Discount " + std::to_string(id) + " not found");
}

// `percentage` of an edit: a number, or a text holding a number; nullopt for
// anything else (true and false among them: a flag is no percentage).
std::optional<double> percentage_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return read_decimal_number(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Runs the write and commits; a database failure is the 500 error answer, and
// a write that touched no row means another request removed the discount.
template <class Write>
Response commit_change(db::Session& db, long long id, Write write) {
  bool gone = false;
  try {
    gone = write() == 0;
    if (!gone) db.commit();
  } catch (const std::exception& e) {
    db.rollback();
    return error(core::answer_text(e), 500);
  }
  if (gone) discount_not_found(id);
  return Response::json(Json{{"success", true}});
}

}  // namespace

Response edit_discount(http::Request& req) {
  if (!req.session.username()) return error("Unauthorized", 401);
  if (!access::has_permission(req, "can_manage_settings")) return access::access_denied_json();
  db::Session& db = *req.db;
  const long long id = req.param_int("discount_id");
  auto discount = model::find_discount(db, id);
  if (!discount) discount_not_found(id);

  // Nothing at all (null, {}, [], ...) is "no data"; any other body must be an object.
  const Json members = object_body(req, EmptyBody::as_object);
  if (members.empty()) return error("No data provided", 400);

  db::Value name = discount->name;
  if (auto it = members.find("name"); it != members.end()) {
    if (!it->is_string()) refuse_member("name", "a text");
    try {
      name = json_text_value(*it, TextField{"discount", "name", "name"});
    } catch (const FieldRefusal& e) {
      return error(e.what(), 400);
    }
    if (model::find_discount_named(db, name, id)) return error("Discount with this name already exists", 400);
  }
  double percentage = discount->percentage;
  if (auto it = members.find("percentage"); it != members.end()) {
    auto value = percentage_of(*it);
    if (!value) return error("Percentage must be a number", 400);
    if (!(*value >= 0 && *value <= 100)) return error("Percentage must be between 0 and 100", 400);
    percentage = *value;
  }
  bool active = discount->is_active();
  if (auto it = members.find("active"); it != members.end()) active = json_truthy(*it);

  return commit_change(db, id, [&] { return model::update_discount(db, id, name, percentage, active); });
}

Response delete_discount(http::Request& req) {
  if (!req.session.username()) return error("Unauthorized", 401);
  if (!access::has_permission(req, "can_manage_settings")) return access::access_denied_json();
  db::Session& db = *req.db;
  const long long id = req.param_int("discount_id");
  if (!model::find_discount(db, id)) discount_not_found(id);
  return commit_change(db, id, [&] { return model::delete_discount(db, id); });
}

Response get_discounts(http::Request& req) {
  if (!req.session.username()) return error("Unauthorized", 401);
  try {
    Json list = Json::array();
    for (const auto& d : model::active_discounts(*req.db))
      list.push_back(Json{{"id", d.id}, {"name", d.name}, {"percentage", d.percentage}});
    return Response::json(list);
  } catch (const std::exception& e) {
    return error(core::answer_text(e), 500);
  }
}

}  // namespace pos::settings
