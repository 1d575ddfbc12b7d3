/*
 * Stores users and the rows of permission flags attached to them. The flag columns are named only
 * by the fixed kPermissionFlags list; flag_columns, flag_values and from_row walk that list and a
 * PermissionFlags array in the same order, so column names and bound values line up by index. A
 * user may have several permission rows: permission_flags reads just the first one found, while
 * users_with_any_row_granting matches a flag set in any of them. A stored NULL flag reads as
 * false.
 */
#include "core/model/users.hpp"

#include "core/model/detail.hpp"

#include <stdexcept>

namespace pos::model {

namespace {

// The password column holds whatever insert_user was given as a hash.
constexpr const char* kUserColumns = "id, username, password, created_at";

// Each name is preceded by ", ", so the result follows a leading column directly; flags a and b
// give ", a, b".
std::string flag_columns() {
  std::string out;
  for (auto flag : kPermissionFlags) {
    out += ", ";
    out += flag;
  }
  return out;
}

// One bool parameter per flag, in kPermissionFlags order, to match flag_columns.
db::Params flag_values(const PermissionFlags& flags) {
  db::Params values;
  for (bool f : flags) values.emplace_back(f);
  return values;
}

}  // namespace

// An exact, case-sensitive match; unknown names give none.
std::optional<std::size_t> permission_flag_index(std::string_view flag) {
  for (std::size_t i = 0; i < kPermissionFlags.size(); ++i)
    if (kPermissionFlags[i] == flag) return i;
  return std::nullopt;
}

User User::from_row(const db::Row& row) {
  return User{row["id"].as_int(), row["username"].as_string(), row["password"].as_string(),
              row["created_at"].opt_string()};
}

PermissionFlags UserPermission::flags() const {
  PermissionFlags out{};
  // NULL (none) counts as not granted.
  for (std::size_t i = 0; i < stored.size(); ++i) out[i] = stored[i].value_or(false);
  return out;
}

UserPermission UserPermission::from_row(const db::Row& row) {
  UserPermission p;
  p.id = row["id"].as_int();
  p.user_id = row["user_id"].as_int();
  // opt_bool keeps a NULL column as none, so flags() can tell it apart only by reading false.
  for (std::size_t i = 0; i < kPermissionFlags.size(); ++i) p.stored[i] = detail::opt_bool(row[kPermissionFlags[i]]);
  return p;
}

std::optional<User> find_user(db::Session& s, long long id) {
  return detail::map_row<User>(
      s.query_one(std::string("SELECT ") + kUserColumns + " FROM `user` WHERE id = ?", {id}), User::from_row);
}

std::optional<User> find_user_by_username(db::Session& s, std::string_view username) {
  return detail::map_row<User>(
      // The collation ignores trailing blanks; "admin " is not "admin".
      s.query_one(std::string("SELECT ") + kUserColumns +
                      " FROM `user` WHERE username = ? AND CHAR_LENGTH(username) = CHAR_LENGTH(?) LIMIT 1",
                  {username, username}),
      User::from_row);
}

// Both the username and the id must be in the session, and the username must still name a user
// with that id; a renamed or deleted user gives none.
std::optional<long long> session_user_id(db::Session& s, const http::Session& session) {
  auto username = session.username();
  auto id = session.user_id();
  if (!username || !id) return std::nullopt;
  auto user = find_user_by_username(s, *username);
  if (!user || user->id != *id) return std::nullopt;
  return user->id;
}

std::vector<User> all_users(db::Session& s) {
  return detail::map_rows<User>(s.query(std::string("SELECT ") + kUserColumns + " FROM `user`"), User::from_row);
}

std::vector<User> users_with_any_row_granting(db::Session& s, std::string_view flag) {
  auto index = permission_flag_index(flag);
  // An unknown flag is refused before any SQL is built.
  if (!index) throw std::invalid_argument("unknown permission flag");
  // The column name comes from the fixed list, never from the caller's text.
  const std::string column(kPermissionFlags[*index]);
  return detail::map_rows<User>(
      s.query(std::string("SELECT ") + kUserColumns + " FROM `user` u WHERE EXISTS (SELECT 1 FROM user_permission p "
                  "WHERE p.user_id = u.id AND p." + column + " = 1) ORDER BY u.id"),
      User::from_row);
}

long long insert_user(db::Session& s, std::string_view username, std::string_view password_hash) {
  return s.insert("INSERT INTO `user` (username, password, created_at) VALUES (?, ?, ?)",
                  {username, password_hash, db::utc_now()});
}

void update_user(db::Session& s, const User& user) {
  // Both fields are always written, so the caller passes the stored password when only the name
  // changes; created_at is left as is.
  s.exec("UPDATE `user` SET username = ?, password = ? WHERE id = ?", {user.username, user.password, user.id});
}

void delete_user(db::Session& s, long long id) { s.exec("DELETE FROM `user` WHERE id = ?", {id}); }

std::optional<UserPermission> first_permission_row(db::Session& s, long long user_id) {
  return detail::map_row<UserPermission>(
      s.query_one("SELECT id, user_id" + flag_columns() + " FROM user_permission WHERE user_id = ? LIMIT 1",
                  {user_id}),
      UserPermission::from_row);
}

PermissionFlags permission_flags(db::Session& s, long long user_id) {
  auto row = first_permission_row(s, user_id);
  // A user with no permission row gets every flag false.
  return row ? row->flags() : PermissionFlags{};
}

long long insert_user_permission(db::Session& s, long long user_id, const PermissionFlags& flags) {
  std::string marks;
  // One ", ?" per flag follows the "?" for user_id, and the parameters are user_id followed by the
  // flags, matching the column order.
  for (std::size_t i = 0; i < flags.size(); ++i) marks += ", ?";
  db::Params params{user_id};
  for (auto& v : flag_values(flags)) params.push_back(std::move(v));
  return s.insert("INSERT INTO user_permission (user_id" + flag_columns() + ") VALUES (?" + marks + ")", params);
}

void update_user_permission(db::Session& s, long long permission_id, const PermissionFlags& flags) {
  std::string sets;
  for (auto flag : kPermissionFlags) {
    if (!sets.empty()) sets += ", ";
    sets += std::string(flag) + " = ?";
  }
  // The flag values fill the SET list in order, and the id comes last, for the WHERE.
  db::Params params = flag_values(flags);
  params.emplace_back(permission_id);
  s.exec("UPDATE user_permission SET " + sets + " WHERE id = ?", params);
}

long long delete_user_permissions(db::Session& s, long long user_id) {
  // Returns the number of rows deleted, which is 0 for a user without permission rows.
  return s.exec("DELETE FROM user_permission WHERE user_id = ?", {user_id});
}

}  // namespace pos::model
