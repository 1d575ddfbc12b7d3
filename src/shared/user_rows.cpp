/*
 * Maps each user's id to their username in one read of all users, so a page can name every row's
 * user.
 */
#include "shared/user_rows.hpp"

#include "core/model/users.hpp"

namespace pos {

Usernames usernames(db::Session& db) {
  Usernames names;
  for (const auto& u : model::all_users(db)) names.emplace(u.id, u.username);
  return names;
}

Json user_row(const Usernames& users, long long id) {
  auto it = users.find(id);
  if (it == users.end()) return nullptr;
  return Json{{"id", id}, {"username", it->second}};
}

}  // namespace pos
