#pragma once
// Users, their password hashes and their permission flags.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.hpp"
#include "platform/http/http.hpp"

namespace pos::model {

// The permission flags, in their column (and session) order.
inline constexpr std::array<std::string_view, 16> kPermissionFlags = {
    "can_view_reports",          "can_manage_inventory",   "can_access_tables_section",
    "can_manage_users",          "can_manage_buttons",     "can_manage_products",
    "can_manage_products_add_edit", "can_manage_categories", "can_manage_suppliers",
    "can_view_purchase_history", "can_view_purchase_edit", "can_manage_settings",
    "can_cancel_orders",         "can_apply_discounts",    "can_manage_tables",
    "can_view_kitchen_orders",
};

// Flag values in kPermissionFlags order.
using PermissionFlags = std::array<bool, kPermissionFlags.size()>;

std::optional<std::size_t> permission_flag_index(std::string_view flag);

struct User {
  long long id = 0;
  std::string username;
  std::string password;  // the hash text
  std::optional<std::string> created_at;

  static User from_row(const db::Row& row);
};

struct UserPermission {
  long long id = 0;
  long long user_id = 0;
  std::array<std::optional<bool>, kPermissionFlags.size()> stored;  // as stored, NULL kept

  // NULL counts as false.
  PermissionFlags flags() const;
  static UserPermission from_row(const db::Row& row);
};

std::optional<User> find_user(db::Session& s, long long id);
// The id of a signed session's user when the row of its name is still the one it
// was issued for; a user deleted and created again under the same name is another
// row. A session without the id (an older cookie) counts as signed out.
std::optional<long long> session_user_id(db::Session& s, const http::Session& session);
// The first user with that name (the database's collation decides equality,
// except that trailing blanks count).
std::optional<User> find_user_by_username(db::Session& s, std::string_view username);
std::vector<User> all_users(db::Session& s);
// Users with at least one permission row granting `flag` (one of
// kPermissionFlags; anything else throws), by id. Their effective flags are
// still those of their first row.
std::vector<User> users_with_any_row_granting(db::Session& s, std::string_view flag);
// `password_hash` comes from crypto::hash_password. Returns the new id.
long long insert_user(db::Session& s, std::string_view username, std::string_view password_hash);
void update_user(db::Session& s, const User& user);
// Fails with a foreign-key db::Error while permission rows, receipts, purchases,
// counts or write-offs still name the user.
void delete_user(db::Session& s, long long id);

// The first row that the database yields for the user, or none.
std::optional<UserPermission> first_permission_row(db::Session& s, long long user_id);
// The user's effective flags: first row wins, no row = all false.
PermissionFlags permission_flags(db::Session& s, long long user_id);
long long insert_user_permission(db::Session& s, long long user_id, const PermissionFlags& flags = {});
void update_user_permission(db::Session& s, long long permission_id, const PermissionFlags& flags);
long long delete_user_permissions(db::Session& s, long long user_id);

}  // namespace pos::model
