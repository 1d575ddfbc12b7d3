#pragma once
// Users as pages list them beside what they did: id and name only.
#include <string>
#include <unordered_map>

#include "platform/db/db.hpp"
#include "platform/util/json.hpp"

namespace pos {

using Usernames = std::unordered_map<long long, std::string>;
Usernames usernames(db::Session& db);
// {id, username}, or null for an id no user has.
Json user_row(const Usernames& users, long long id);

}  // namespace pos
