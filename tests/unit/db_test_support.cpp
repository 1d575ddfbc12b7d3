/*
 * Gives database tests their server account from the environment and a database of their own.
 * TestDatabase creates a randomly named database through a short-lived pool with no database
 * selected, then keeps a pool on it; the destructor closes that pool before dropping the database
 * through another short-lived one.
 */
#include "db_test_support.hpp"

#include <cstdlib>
#include <random>

#include "core/model/schema.hpp"

namespace pos::testing {

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string random_suffix() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string s;
  // Twelve hex digits, so the name holds only letters, digits and '_'.
  for (int i = 0; i < 12; ++i) s += "0123456789abcdef"[hex(rd)];
  return s;
}

}  // namespace

std::optional<db::PoolConfig> test_server_config() {
  std::string host = env("POS_TEST_DB_HOST");
  if (host.empty()) return std::nullopt;
  db::PoolConfig c;
  c.host = host;
  // A port that is not a number becomes 0.
  c.port = std::atoi(env("POS_TEST_DB_PORT", "3306").c_str());
  c.user = env("POS_TEST_DB_USER");
  c.password = env("POS_TEST_DB_PASSWORD");
  return c;
}

TestDatabase::TestDatabase(const db::PoolConfig& server) : server_(server), name_("pos_test_" + random_suffix()) {
  // Cleared so the admin pool connects without selecting any database.
  server_.database.clear();
  {
    db::Pool admin(server_);
    db::Session s(admin);
    // The name is ours (letters, digits, '_'), so quoting it is enough.
    s.exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  }
  config_ = server_;
  config_.database = name_;
  pool_ = std::make_unique<db::Pool>(config_);
}

TestDatabase::~TestDatabase() {
  // Closed first, so none of its connections is left on the database being dropped.
  pool_.reset();
  try {
    db::Pool admin(server_);
    db::Session s(admin);
    s.exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (const std::exception& e) {
    // Reported as a test failure rather than thrown, since a destructor must not throw.
    ADD_FAILURE() << "could not drop test database " << name_ << ": " << e.what();
  }
}

void TestDatabase::create_tables() {
  db::Session s(*pool_);
  model::create_missing_tables(s);
}

}  // namespace pos::testing
