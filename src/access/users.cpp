/*
 * Serves the user management pages: listing and adding users, editing a user's password and flags,
 * and deleting a user, each refused with 403 unless the session holds can_manage_users. Every
 * failure answers JSON with success false and an error text. Writes run in the request's session
 * and commit only after all of them succeed, while a caught exception rolls back first. A
 * BodyRefusal from reading or checking the body becomes 400, any other exception 500. A GET to
 * manage_users renders users.html from each user's first permission row.
 */
#include "access/users.hpp"

#include "access/auth.hpp"
#include "access/gates.hpp"
#include "access/guard.hpp"
#include "access/permissions.hpp"
#include "platform/crypto/crypto.hpp"
#include "shared/request_body.hpp"
#include "shared/text_fields.hpp"

namespace pos::access {

namespace {

http::Response failure(const std::string& error, int status) {
  return http::Response::json(Json{{"success", false}, {"error", error}}, status);
}

http::Response success_message(const std::string& message) {
  return http::Response::json(Json{{"success", true}, {"message", message}});
}

// `permissions` of a body: absent means empty; anything but an object (null
// too), or a flag in it that is neither true nor false, is refused. Keys that
// name no flag are passed over.
Json permissions_of(const Json& body) {
  const Json* found = find_member(body, "permissions");
  if (!found) return Json::object();
  if (!found->is_object()) refuse_member("permissions", "an object");
  for (const auto& flag : model::kPermissionFlags)
    if (const Json* value = find_member(*found, flag); value && !value->is_boolean()) refuse_member(flag, "true or false");
  // The object is returned as sent, unknown keys included; set_permission_flags later reads only
  // the known names.
  return *found;
}

// A text member; absent and null read as empty.
std::string text_field(const Json& body, const char* key) { return text_member(body, key).value_or(""); }

}  // namespace

long long create_user(db::Session& db, const std::string& username, const std::string& password,
                      const Json& permissions) {
  // The user row goes first because its new id keys the permission row; the commit after both
  // writes makes them take effect together.
  long long id = model::insert_user(db, username, crypto::hash_password(password));
  model::insert_user_permission(db, id, set_permission_flags(permissions));
  db.commit();
  return id;
}

http::Response manage_users(http::Request& req) {
  if (!has_permission(req, "can_manage_users")) return failure("ليس لديك صلاحية لإدارة المستخدمين", 403);
  if (req.method == "POST") {
    try {
      const Json body = object_body(req);
      std::string username = text_field(body, "username");
      std::string password = text_field(body, "password");
      Json permissions = permissions_of(body);
      // This check comes after permissions_of, so a malformed permissions member is refused with
      // its own message even when the name or password is empty.
      if (username.empty() || password.empty()) return failure("يجب إدخال اسم المستخدم وكلمة المرور", 400);
      if (auto refusal = text_refusal(username, {"user", "username", "اسم المستخدم", Wording::arabic}))
        return failure(*refusal, 400);
      // This lookup gives the usual duplicate answer; the duplicate_key branch below still covers
      // the cases it misses.
      if (model::find_user_by_username(*req.db, username)) return failure("اسم المستخدم موجود بالفعل", 400);
      create_user(*req.db, username, password, permissions);
      return success_message("تم إضافة المستخدم بنجاح");
    } catch (const db::Error& e) {
      req.db->rollback();
      // The unique key is the last word on names: a race, or a column that
      // pads where the lookup does not ("bob " against "bob").
      if (e.duplicate_key()) return failure("اسم المستخدم موجود بالفعل", 400);
      return failure(core::answer_text(e), 500);
    } catch (const BodyRefusal& refusal) {
      req.db->rollback();
      return failure(refusal.what(), 400);
    } catch (const std::exception& e) {
      req.db->rollback();
      return failure(core::answer_text(e), 500);
    }
  }

  Json users = Json::object();
  Json users_list = Json::array();
  for (const auto& user : model::all_users(*req.db)) {
    auto row = model::first_permission_row(*req.db, user.id);
    // Users without a permission row appear in neither users nor users_list.
    if (!row) continue;
    Json flags = permission_flags_dict(row->flags());
    users[user.username] = Json{{"permissions", flags}};
    Json granted = Json::array();
    // Walks the label order and reads the dict just built, so a user holding only can_manage_users
    // gets a single granted entry.
    for (const auto& [flag, label] : permission_flag_labels())
      if (flags.value(flag, false)) granted.push_back(Json{{"flag", flag}, {"label", label}});
    users_list.push_back(Json{{"username", user.username}, {"granted", granted}});
  }
  Json labels = Json::array();
  for (const auto& [flag, label] : permission_flag_labels()) labels.push_back(Json{{"flag", flag}, {"label", label}});
  return core::render_template(req, "users.html",
                               Json{{"users", users},
                                    {"users_list", users_list},
                                    {"flag_labels", labels},
                                    {"permissions", req.session.permissions()}});
}

http::Response edit_user(http::Request& req) {
  if (!has_permission(req, "can_manage_users")) return failure("ليس لديك صلاحية لتعديل المستخدمين", 403);
  // The name comes from the path; an unknown user gets 404 before the method is looked at, for GET
  // and POST alike.
  auto user = model::find_user_by_username(*req.db, req.param("username"));
  if (!user) return failure("المستخدم غير موجود", 404);
  if (req.method != "POST") {
    // A user without a row holds no flag.
    auto row = model::first_permission_row(*req.db, user->id);
    Json flags = permission_flags_dict(row ? row->flags() : model::PermissionFlags{});
    return http::Response::json(Json{{"success", true}, {"data", {{"permissions", flags}}}});
  }
  try {
    const Json body = object_body(req);
    std::string password = text_field(body, "password");
    Json permissions = permissions_of(body);
    // An empty or absent password keeps the stored hash.
    if (!password.empty()) {
      user->password = crypto::hash_password(password);
      model::update_user(*req.db, *user);
    }
    // Only an existing row is updated. An absent permissions member reads as an empty object, so
    // such a POST sets every flag of that row to false.
    if (auto row = model::first_permission_row(*req.db, user->id))
      model::update_user_permission(*req.db, row->id, set_permission_flags(permissions));
    req.db->commit();
    // Editing oneself: the new flags take effect now, not at the next sign-in.
    if (auto self = current_user_id(req); self && *self == user->id) {
      // After the commit, the session is set again from the edited user, so own_permissions
      // reports the session's new flags.
      set_session_user(req.session, *req.db, *user);
      return http::Response::json(Json{{"success", true},
                                       {"message", "تم تحديث المستخدم بنجاح"},
                                       {"own_permissions", req.session.permissions()}});
    }
    return success_message("تم تحديث المستخدم بنجاح");
  } catch (const BodyRefusal& refusal) {
    req.db->rollback();
    return failure(refusal.what(), 400);
  } catch (const std::exception& e) {
    req.db->rollback();
    return failure(core::answer_text(e), 500);
  }
}

http::Response delete_user(http::Request& req) {
  if (!has_permission(req, "can_manage_users")) return failure("ليس لديك صلاحية لحذف المستخدمين", 403);
  const std::string target = req.param("username");
  // A plain name match answers before any query; the id comparison further down catches a name
  // that differs only in case.
  if (req.session.username() == target) return failure("لا يمكنك حذف حسابك الخاص", 400);
  try {
    auto user = model::find_user_by_username(*req.db, target);
    if (!user) return failure("المستخدم غير موجود", 404);
    // The database compares names without regard to case: "Admin" may still be the signed-in user.
    if (auto self = current_user_id(req); self && *self == user->id) return failure("لا يمكنك حذف حسابك الخاص", 400);
    // Permission rows are removed before the user row, and one commit covers both deletions.
    model::delete_user_permissions(*req.db, user->id);
    model::delete_user(*req.db, user->id);
    req.db->commit();
    return success_message("تم حذف المستخدم بنجاح");
  } catch (const std::exception& e) {
    req.db->rollback();
    return failure(core::answer_text(e), 500);
  }
}

}  // namespace pos::access
