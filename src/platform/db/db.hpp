#pragma once
// The database layer: a pool of MariaDB connections and the per-request session.
// Business code writes SQL with '?' placeholders and passes values as Params; no
// value is ever spliced into SQL text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace pos::db {

struct Null {};

// A value going into or coming out of the database. Date-times travel as text
// "YYYY-MM-DD HH:MM:SS" (naive, as stored).
class Value {
 public:
  using Storage = std::variant<Null, long long, double, std::string>;
  Value() = default;
  Value(Null) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(static_cast<long long>(b ? 1 : 0)) {}
  Value(int i) : v_(static_cast<long long>(i)) {}
  Value(long i) : v_(static_cast<long long>(i)) {}
  Value(long long i) : v_(i) {}
  Value(unsigned i) : v_(static_cast<long long>(i)) {}
  Value(unsigned long i) : v_(static_cast<long long>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  // Conversions are lenient between numeric kinds: DECIMAL results (SUM of an
  // integer column) arrive as double, numeric text is parsed. NULL reads as 0.
  // Text that is not a number throws std::invalid_argument.
  long long as_int() const;
  double as_double() const;
  bool as_bool() const { return !is_null() && as_int() != 0; }
  // Integers plainly, doubles by float_text (30 -> "30.0"); NULL -> "".
  std::string as_string() const;
  std::optional<long long> opt_int() const { return is_null() ? std::nullopt : std::optional(as_int()); }
  std::optional<double> opt_double() const { return is_null() ? std::nullopt : std::optional(as_double()); }
  std::optional<std::string> opt_string() const { return is_null() ? std::nullopt : std::optional(as_string()); }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

using Params = std::vector<Value>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  const Value& operator[](std::string_view column) const;
  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

// A failure reported by the database server. `code` is the server's error number
// (1062 duplicate key, 1451 row still referenced, 1213 deadlock ...).
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;  // 0 when the failure is not the server's (pool wait, bad SQL text)
  bool duplicate_key() const { return code == 1062; }
  bool foreign_key() const { return code == 1451 || code == 1452; }
  bool deadlock() const { return code == 1213; }
  // The connection died (server gone, killed): the transaction is lost.
  bool connection_lost() const;
};

struct PoolConfig {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
  int pool_size = 100;        // idle connections kept
  int max_overflow = 1000;    // more opened on demand
  std::chrono::seconds recycle{60};
  std::chrono::seconds pool_timeout{1000000000};
};

class Connection;  // hides the client library

class Pool {
 public:
  explicit Pool(PoolConfig config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits while every allowed connection is lent out (up to pool_timeout).
  std::unique_ptr<Connection> acquire();
  // A connection that failed mid-way is closed instead of kept.
  void release(std::unique_ptr<Connection> conn);
  const PoolConfig& config() const { return config_; }
  int open_connections() const;  // idle + lent out
  int idle_connections() const;

 private:
  struct State;
  PoolConfig config_;
  std::unique_ptr<State> state_;
};

// One unit of database work: borrows a connection on first use, keeps a
// transaction open, and rolls back whatever was not committed when it ends.
// SQL text: '?' marks a value ('?' inside quotes is text); ':' may appear only
// inside quoted text or as ':='. Errors are db::Error with no bound value in
// their text.
class Session {
 public:
  explicit Session(Pool& pool);  // out of line: Connection is incomplete here
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Rows query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // First column of the first row, or NULL when there is none.
  Value scalar(std::string_view sql, const Params& params = {});
  // The same for a statement that reads no table (a named lock, its release): it
  // opens no transaction, so none has to be ended after it.
  Value scalar_without_tables(std::string_view sql, const Params& params = {});
  // Hands each row to `each` as it comes off the connection, holding none of
  // them: for answers too large to keep whole. Nothing else may run on the
  // session until it returns.
  void for_each_row(std::string_view sql, const Params& params, const std::function<void(const Row&)>& each);
  // Returns the number of rows matched (an UPDATE that sets the same values
  // still counts its rows).
  long long exec(std::string_view sql, const Params& params = {});
  // Runs an INSERT and returns the id the database assigned.
  long long insert(std::string_view sql, const Params& params = {});

  void commit();
  // Never throws: a connection that cannot roll back is dropped, which ends
  // its transaction just the same.
  void rollback();
  bool in_transaction() const { return in_tx_; }
  // Savepoints, for per-row work inside a larger transaction.
  void savepoint(const std::string& name);
  void rollback_to(const std::string& name);
  void release_savepoint(const std::string& name);

  Pool& pool() { return *pool_; }

 private:
  Connection& conn();
  template <class Work>
  auto run(std::string_view sql, const Params& params, Work&& work);
  void drop_connection();
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
  bool in_tx_ = false;
  // Set when the connection died with uncommitted work: statements refuse to
  // run (on a fresh connection they would commit half a unit) until rollback().
  bool lost_work_ = false;
};

// Runs `work` and commits; any exception rolls back and propagates.
template <class F>
auto transaction(Session& s, F&& work) -> decltype(work()) {
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      s.commit();
    } else {
      auto result = work();
      s.commit();
      return result;
    }
  } catch (...) {
    s.rollback();
    throw;
  }
}

// Shortest decimal text that reads back as the same double, with ".0" after a
// whole number and an exponent only for very large or small values:
// 30 -> "30.0", 12.5 -> "12.5", 0.1 -> "0.1", 1e16 -> "1e+16".
std::string float_text(double d);

// Current naive UTC / local date-time text, as the model stores it.
std::string utc_now();
std::string local_now();
std::string format_local(const char* fmt);
std::string format_utc(const char* fmt);

}  // namespace pos::db
