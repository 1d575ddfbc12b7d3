#pragma once
// Fresh MariaDB databases for tests. The server account comes from
// POS_TEST_DB_HOST / _PORT / _USER / _PASSWORD (allowed to create and drop
// databases); without POS_TEST_DB_HOST the database tests skip.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/db/db.hpp"

namespace pos::testing {

// The test server's account, or none when POS_TEST_DB_HOST is unset.
std::optional<db::PoolConfig> test_server_config();
inline constexpr const char* kNoTestDatabase =
    "POS_TEST_DB_HOST is not set: database tests need a MariaDB account (POS_TEST_DB_HOST, POS_TEST_DB_PORT, "
    "POS_TEST_DB_USER, POS_TEST_DB_PASSWORD)";

// A database named pos_test_<random>, created empty (utf8mb4) and dropped
// when this object goes. `pool()` reaches it.
class TestDatabase {
 public:
  explicit TestDatabase(const db::PoolConfig& server);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const db::PoolConfig& config() const { return config_; }
  db::Pool& pool() { return *pool_; }
  // Creates every table of the data model.
  void create_tables();

 private:
  db::PoolConfig server_;
  db::PoolConfig config_;
  std::string name_;
  std::unique_ptr<db::Pool> pool_;
};

// Base fixture: one fresh database per test suite, with the model's tables
// when `kWithTables` is true. Tests skip when no test server is configured.
template <bool kWithTables>
class DatabaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = test_server_config();
    if (!server) return;
    database_ = std::make_unique<TestDatabase>(*server);
    if constexpr (kWithTables) database_->create_tables();
  }
  static void TearDownTestSuite() { database_.reset(); }
  void SetUp() override {
    if (!database_) GTEST_SKIP() << kNoTestDatabase;
  }
  static db::Pool& pool() { return database_->pool(); }
  static TestDatabase& database() { return *database_; }

 private:
  static inline std::unique_ptr<TestDatabase> database_;
};

using DbTest = DatabaseSuite<false>;      // an empty database
using ModelDbTest = DatabaseSuite<true>;  // every table, no rows

}  // namespace pos::testing
