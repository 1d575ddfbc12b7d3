/*
 * Prepares the database from the console: init_db creates the missing tables and, only when no
 * user named admin exists, that administrator, while set_password replaces an existing user's
 * password hash. Each opens its own session from the pool, logs its steps, and passes any
 * exception to give_up, which logs it, rolls back and returns false.
 */
#include "access/bootstrap.hpp"

#include "access/users.hpp"
#include "core/model/schema.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/util/log.hpp"

namespace pos::access {

namespace {

// The console line of a failure, and nothing of it left in the database.
bool give_up(db::Session& db, std::string_view prefix, const std::exception& e) {
  log_line(prefix, e.what());
  // A rollback that throws is swallowed, so the caller still gets false instead of a second
  // exception.
  try {
    db.rollback();
  } catch (...) {
  }
  return false;
}

}  // namespace

bool init_db(db::Pool& pool, const std::string& admin_password) {
  db::Session db(pool);
  try {
    log_line("جاري إنشاء قواعد البيانات...");
    model::create_missing_tables(db);
    // An existing admin is left as it is and counts as success; its stored hash is only compared
    // with the given password to choose the console line.
    if (auto admin = model::find_user_by_username(db, "admin")) {
      // Run again: never a silent success, the operator learns what the password is now.
      if (admin_password.empty())
        log_line("The administrator admin already exists; its password was not changed.");
      else if (crypto::verify_password(admin_password, admin->password))
        log_line("The administrator admin already exists; its password is already the one POS_ADMIN_PASSWORD gives.");
      else
        log_line("The administrator admin already exists; its password was NOT changed: POS_ADMIN_PASSWORD is "
                 "used only when admin is created. To set it: pos-server set-password admin, with the new "
                 "password in POS_ADMIN_PASSWORD.");
      return true;
    }
    // Reached only when admin is missing: an empty password throws here, so init_db returns false
    // and no administrator is made.
    if (admin_password.empty())
      throw std::runtime_error("the setting POS_ADMIN_PASSWORD (initial administrator password) is missing or empty");
    log_line("\nجاري إنشاء المستخدم الافتراضي...");
    Json flags = Json::object();
    // Every listed flag is set true; suppliers and categories are not listed, but their gates also
    // accept can_manage_products.
    for (const char* flag : {"can_view_reports", "can_manage_inventory", "can_access_tables_section", "can_manage_users",
                             "can_manage_buttons", "can_manage_products", "can_manage_settings"})
      flags[flag] = true;
    create_user(db, "admin", admin_password, flags);
    log_line("تم إنشاء المستخدم الافتراضي بنجاح!");
    return true;
  } catch (const std::exception& e) {
    return give_up(db, "خطأ في تهيئة النظام: ", e);
  }
}

bool set_password(db::Pool& pool, const std::string& username, const std::string& password) {
  db::Session db(pool);
  try {
    if (password.empty())
      throw std::runtime_error("the setting POS_ADMIN_PASSWORD (the new password) is missing or empty");
    auto user = model::find_user_by_username(db, username);
    // Nothing has been written yet, so this returns false without a rollback.
    if (!user) {
      log_line("There is no user \"" + username + "\"; no password was changed.");
      return false;
    }
    user->password = crypto::hash_password(password);
    model::update_user(db, *user);
    db.commit();
    log_line("The password of " + user->username + " was changed.");
    return true;
  } catch (const std::exception& e) {
    return give_up(db, "The password was not changed: ", e);
  }
}

}  // namespace pos::access
