// Statements over a pooled connection: '?' values spliced in as escaped
// literals, rows read as our Values, server failures as db::Error with the
// server's own message.
#include <charconv>
#include <cmath>
#include <cstdio>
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

[[noreturn]] void throw_server_error(MYSQL* native) {
  const int code = static_cast<int>(mysql_errno(native));
  throw Error(code, server_message(code, mysql_error(native)));
}

// A value as the literal that stands for it in the statement's text, in the
// forms the named-bind client wrote before: NULL, integers in full, doubles with
// 20 significant digits, text quoted and escaped for the connection's character set.
void append_literal(std::string& out, MYSQL* native, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<T, long long>) {
          char buf[24];
          auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
          out.append(buf, end);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v))
            throw Error(0, "Use element used with infinity or NaN, which are not supported by the MySQL server.");
          char buf[48];
          const int n = std::snprintf(buf, sizeof buf, "%.20g", v);
          for (int i = 0; i < n; ++i)
            if (buf[i] == ',') buf[i] = '.';  // a locale's decimal comma
          out.append(buf, static_cast<std::size_t>(n));
        } else {
          const std::size_t at = out.size();
          out.resize(at + 2 * v.size() + 2);
          out[at] = '\'';
          const unsigned long n = mysql_real_escape_string(native, out.data() + at + 1, v.data(), v.size());
          out.resize(at + 1 + n);
          out += '\'';
        }
      },
      value.storage());
}

// The statement's text with each '?' replaced by its value's literal.
std::string statement_text(MYSQL* native, std::string_view sql, const Params& params) {
  std::size_t placeholders = 0;
  std::string text = walk_placeholders(sql, placeholders, [&](std::string& out, std::size_t k) {
    if (k < params.size()) append_literal(out, native, params[k]);
  });
  if (placeholders != params.size())
    throw std::invalid_argument("SQL text has " + std::to_string(placeholders) + " placeholders but " +
                                std::to_string(params.size()) + " values were given");
  return text;
}

void run_text(MYSQL* native, std::string_view text) {
  if (mysql_real_query(native, text.data(), text.size()) != 0) throw_server_error(native);
}

using ResultHandle = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

std::shared_ptr<std::vector<std::string>> column_names(MYSQL_RES* res) {
  const unsigned int nfields = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(nfields);
  for (unsigned int f = 0; f < nfields; ++f) names->emplace_back(fields[f].name, fields[f].name_length);
  return names;
}

std::vector<Value> row_values(MYSQL_RES* res, MYSQL_ROW row) {
  const unsigned int nfields = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  const unsigned long* lengths = mysql_fetch_lengths(res);
  std::vector<Value> values;
  values.reserve(nfields);
  for (unsigned int f = 0; f < nfields; ++f) values.push_back(read_field(fields[f], row[f], lengths[f]));
  return values;
}

struct Result {
  Rows rows;
  long long affected = 0;
  long long insert_id = 0;
};

// The statement goes to the server as text, its values spliced in as escaped
// literals, and its rows are read from the client library's stored result:
// INT stays an integer, DECIMAL a double and DATE/TIME the server's text.
Result execute(Connection& conn, std::string_view sql, const Params& params, bool want_rows) {
  MYSQL* native = conn.native();
  run_text(native, statement_text(native, sql, params));
  Result result;
  ResultHandle res(mysql_store_result(native), &mysql_free_result);
  if (!res) {
    // No result is a statement without rows only when nothing failed: a
    // connection lost while the rows were coming also leaves the field count at 0.
    if (mysql_errno(native) != 0 || mysql_field_count(native) != 0) throw_server_error(native);
    result.affected = static_cast<long long>(mysql_affected_rows(native));
    result.insert_id = static_cast<long long>(mysql_insert_id(native));
    return result;
  }
  if (!want_rows) return result;
  auto names = column_names(res.get());
  result.rows.reserve(mysql_num_rows(res.get()));
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) result.rows.emplace_back(names, row_values(res.get(), row));
  return result;
}

void stream(Connection& conn, std::string_view sql, const Params& params, const std::function<void(const Row&)>& each) {
  MYSQL* native = conn.native();
  run_text(native, statement_text(native, sql, params));
  // Unbuffered: each row is read off the connection as it is asked for, so the
  // rows are handled while the server is still sending the rest.
  ResultHandle res(mysql_use_result(native), &mysql_free_result);
  if (!res) {
    if (mysql_errno(native) != 0 || mysql_field_count(native) != 0) throw_server_error(native);
    return;
  }
  auto names = column_names(res.get());
  // Freeing the result reads what is left of it, so an early end leaves the
  // connection ready for the next statement.
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) each(Row(names, row_values(res.get(), row)));
  if (mysql_errno(native) != 0) throw_server_error(native);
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

void Session::for_each_row(std::string_view sql, const Params& params, const std::function<void(const Row&)>& each) {
  run(sql, params, [&](Connection& c) {
    stream(c, sql, params, each);
    return 0;
  });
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
    run_text(c.native(), "COMMIT");
    return 0;
  });
  in_tx_ = false;
}

void Session::rollback() {
  lost_work_ = false;
  if (!conn_ || !in_tx_) return;
  in_tx_ = false;
  try {
    run_text(conn_->native(), "ROLLBACK");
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
