// Statements over a pooled connection: '?' binds, rows read as our Values,
// SOCI and server failures mapped to db::Error with the server's own message.
#include <cstdlib>
#include <cstring>

#include "platform/db/connection.hpp"
#include "platform/db/sql_text.hpp"

namespace pos::db {

bool is_connection_lost_code(int code) {
  switch (code) {
    case 1053:  // server shutdown in progress
    case 1927:  // connection killed
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2014:  // commands out of sync: the connection is unusable
    case 2055:  // lost connection (extended)
    case 4031:  // disconnected by the server for inactivity
      return true;
    default:
      return false;
  }
}

bool Error::connection_lost() const { return is_connection_lost_code(code); }

void rethrow_as_db_error() {
  try {
    throw;
  } catch (const soci::mysql_soci_error& e) {
    int code = static_cast<int>(e.err_num_);
    // get_error_message() is the server's text alone; what() would add the
    // statement and its bound values.
    throw Error(code, server_message(code, e.get_error_message()));
  } catch (const soci::soci_error& e) {
    throw Error(0, e.get_error_message());
  }
}

namespace {

// Storage that SOCI's use elements point into while the statement runs.
struct Bind {
  long long i = 0;
  double d = 0;
  std::string s;
  soci::indicator ind = soci::i_ok;
};

Value read_field(const MYSQL_FIELD& field, const char* data, unsigned long length) {
  if (data == nullptr) return Value();
  std::string_view text(data, length);
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      if (field.flags & UNSIGNED_FLAG) return Value(static_cast<long long>(std::strtoull(data, nullptr, 10)));
      return Value(std::strtoll(data, nullptr, 10));
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return Value(std::strtod(data, nullptr));
    default:
      // Text, date-times ("YYYY-MM-DD HH:MM:SS" as stored), dates, blobs.
      return Value(std::string(text));
  }
}

struct Result {
  Rows rows;
  long long affected = 0;
  long long insert_id = 0;
};

Result execute(Connection& conn, std::string_view sql, const Params& params, bool want_rows) {
  std::size_t placeholders = 0;
  std::string text = rewrite_placeholders(sql, placeholders);
  if (placeholders != params.size())
    throw std::invalid_argument("SQL text has " + std::to_string(placeholders) + " placeholders but " +
                                std::to_string(params.size()) + " values were given");

  std::vector<Bind> binds(params.size());
  soci::statement st(conn.sql);
  for (std::size_t k = 0; k < params.size(); ++k) {
    Bind& b = binds[k];
    std::string name = "p" + std::to_string(k);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            b.ind = soci::i_null;
            st.exchange(soci::use(b.i, b.ind, name));
          } else if constexpr (std::is_same_v<T, long long>) {
            b.i = v;
            st.exchange(soci::use(b.i, b.ind, name));
          } else if constexpr (std::is_same_v<T, double>) {
            b.d = v;
            st.exchange(soci::use(b.d, b.ind, name));
          } else {
            b.s = v;
            st.exchange(soci::use(b.s, b.ind, name));
          }
        },
        params[k].storage());
  }
  st.alloc();
  st.prepare(text);
  st.define_and_bind();
  st.execute(false);

  Result result;
  MYSQL* native = conn.native();
  // SOCI's dynamic rows turn INT into int, DATE/TIME into std::tm and DECIMAL
  // into double; reading the stored result ourselves keeps the server's text.
  MYSQL_RES* res = static_cast<soci::mysql_statement_backend*>(st.get_backend())->result_;
  if (res != nullptr && want_rows) {
    unsigned int nfields = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    auto names = std::make_shared<std::vector<std::string>>();
    for (unsigned int f = 0; f < nfields; ++f) names->emplace_back(fields[f].name, fields[f].name_length);
    mysql_data_seek(res, 0);
    result.rows.reserve(mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Value> values;
      values.reserve(nfields);
      for (unsigned int f = 0; f < nfields; ++f) values.push_back(read_field(fields[f], row[f], lengths[f]));
      result.rows.emplace_back(names, std::move(values));
    }
  } else if (res == nullptr) {
    result.affected = static_cast<long long>(mysql_affected_rows(native));
    result.insert_id = static_cast<long long>(mysql_insert_id(native));
  }
  return result;
}

}  // namespace

Session::Session(Pool& pool) : pool_(&pool) {}

Session::~Session() {
  rollback();
  if (conn_) pool_->release(std::move(conn_));
}

Connection& Session::conn() {
  if (lost_work_)
    throw Error(2013, "the database connection was lost with uncommitted work; roll back first");
  if (!conn_) conn_ = pool_->acquire();
  return *conn_;
}

void Session::drop_connection() {
  if (!conn_) return;
  conn_->broken = true;
  pool_->release(std::move(conn_));
}

template <class Work>
auto Session::run(std::string_view sql, const Params& params, Work&& work) {
  Connection& c = conn();
  // With autocommit off any statement opens a transaction.
  bool had_work = in_tx_;
  in_tx_ = true;
  try {
    return work(c);
  } catch (...) {
    try {
      rethrow_as_db_error();
    } catch (const Error& e) {
      if (e.connection_lost()) {
        drop_connection();
        in_tx_ = false;
        lost_work_ = had_work;
      }
      throw;
    } catch (...) {
      throw;  // not a database failure (bad SQL text, out of memory)
    }
  }
}

Rows Session::query(std::string_view sql, const Params& params) {
  return run(sql, params, [&](Connection& c) { return execute(c, sql, params, true).rows; });
}

std::optional<Row> Session::query_one(std::string_view sql, const Params& params) {
  Rows rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

Value Session::scalar(std::string_view sql, const Params& params) {
  Rows rows = query(sql, params);
  if (rows.empty() || rows.front().size() == 0) return Value();
  return rows.front()[0];
}

Value Session::scalar_without_tables(std::string_view sql, const Params& params) {
  const bool had_transaction = in_tx_;
  Value out = scalar(sql, params);
  in_tx_ = had_transaction;
  return out;
}

long long Session::exec(std::string_view sql, const Params& params) {
  return run(sql, params, [&](Connection& c) { return execute(c, sql, params, false).affected; });
}

long long Session::insert(std::string_view sql, const Params& params) {
  return run(sql, params, [&](Connection& c) { return execute(c, sql, params, false).insert_id; });
}

void Session::commit() {
  if (lost_work_)
    throw Error(2013, "the database connection was lost with uncommitted work; roll back first");
  if (!conn_ || !in_tx_) return;
  run("COMMIT", {}, [](Connection& c) {
    c.sql << "COMMIT";
    return 0;
  });
  in_tx_ = false;
}

void Session::rollback() {
  lost_work_ = false;
  if (!conn_ || !in_tx_) return;
  in_tx_ = false;
  try {
    conn_->sql << "ROLLBACK";
  } catch (...) {
    // The server ends a transaction whose connection closes.
    drop_connection();
  }
}

namespace {

const std::string& checked_savepoint(const std::string& name) {
  if (name.empty()) throw std::invalid_argument("empty savepoint name");
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      throw std::invalid_argument("savepoint names are letters, digits and '_'");
  return name;
}

}  // namespace

void Session::savepoint(const std::string& name) { exec("SAVEPOINT `" + checked_savepoint(name) + "`"); }

void Session::rollback_to(const std::string& name) {
  exec("ROLLBACK TO SAVEPOINT `" + checked_savepoint(name) + "`");
}

void Session::release_savepoint(const std::string& name) {
  exec("RELEASE SAVEPOINT `" + checked_savepoint(name) + "`");
}

}  // namespace pos::db
