#pragma once
// Internal to the database layer: the SOCI side of a pooled connection.
#include <soci/soci.h>
#include <soci/mysql/soci-mysql.h>

#include <chrono>

#include "platform/db/db.hpp"

namespace pos::db {

class Connection {
 public:
  explicit Connection(const std::string& connect_string);

  MYSQL* native();

  soci::session sql;
  std::chrono::steady_clock::time_point opened_at;
  // Set when the server went away mid-way: never lent out again.
  bool broken = false;
};

// Maps the SOCI failure being handled to db::Error with the server's own
// message, without the statement and bound values SOCI appends to it.
[[noreturn]] void rethrow_as_db_error();

bool is_connection_lost_code(int code);

}  // namespace pos::db
