#include "access/bootstrap.hpp"

#include "access/users.hpp"
#include "core/model/schema.hpp"
#include "platform/util/log.hpp"

namespace pos::access {

bool init_db(db::Pool& pool, const std::string& admin_password) {
  db::Session db(pool);
  try {
    log_line("جاري إنشاء قواعد البيانات...");
    model::create_missing_tables(db);
    if (model::find_user_by_username(db, "admin")) return true;
    if (admin_password.empty())
      throw std::runtime_error("the setting POS_ADMIN_PASSWORD (initial administrator password) is missing or empty");
    log_line("\nجاري إنشاء المستخدم الافتراضي...");
    Json flags = Json::object();
    for (const char* flag : {"can_view_reports", "can_manage_inventory", "can_access_tables_section", "can_manage_users",
                             "can_manage_buttons", "can_manage_products", "can_manage_settings"})
      flags[flag] = true;
    create_user(db, "admin", admin_password, flags);
    log_line("تم إنشاء المستخدم الافتراضي بنجاح!");
    return true;
  } catch (const std::exception& e) {
    log_line("خطأ في تهيئة النظام: ", e.what());
    try {
      db.rollback();
    } catch (...) {
    }
    return false;
  }
}

}  // namespace pos::access
