// The connection pool: connections opened on demand, up to pool_size kept idle,
// up to pool_size + max_overflow open at once, recycled after `recycle`.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/db/connection.hpp"

namespace pos::db {

namespace {

// SOCI's connect string: values in single quotes, backslash escapes.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string connect_string(const PoolConfig& c) {
  std::string s = "host=" + quoted(c.host) + " port=" + std::to_string(c.port) + " user=" + quoted(c.user) +
                  " password=" + quoted(c.password) + " charset=utf8mb4";
  if (!c.database.empty()) s += " dbname=" + quoted(c.database);
  return s;
}

}  // namespace

Connection::Connection(const std::string& connect_string)
    : sql(*soci::factory_mysql(), connect_string), opened_at(std::chrono::steady_clock::now()) {
  // READ COMMITTED: a session sees rows other connections committed since its
  // last statement (the company-settings row made on a side connection).
  // autocommit off: a statement never commits by itself, even after the server
  // rolled a transaction back on a deadlock.
  sql << "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
  sql << "SET autocommit = 0";
}

MYSQL* Connection::native() {
  return static_cast<soci::mysql_session_backend*>(sql.get_backend())->conn_;
}

struct Pool::State {
  std::string connect_string;
  mutable std::mutex mutex;
  std::condition_variable freed;
  std::deque<std::unique_ptr<Connection>> idle;
  int open = 0;  // idle + lent out + being opened
};

Pool::Pool(PoolConfig config) : config_(std::move(config)), state_(std::make_unique<State>()) {
  state_->connect_string = connect_string(config_);
}

Pool::~Pool() = default;

std::unique_ptr<Connection> Pool::acquire() {
  const int limit = config_.pool_size + config_.max_overflow;
  std::unique_ptr<Connection> stale;
  {
    std::unique_lock lock(state_->mutex);
    auto deadline = std::chrono::steady_clock::now() + config_.pool_timeout;
    for (;;) {
      if (!state_->idle.empty()) {
        auto conn = std::move(state_->idle.back());
        state_->idle.pop_back();
        if (std::chrono::steady_clock::now() - conn->opened_at <= config_.recycle) return conn;
        // Too old: close it and open a new one in its slot.
        stale = std::move(conn);
        break;
      }
      if (state_->open < limit) {
        ++state_->open;
        break;
      }
      if (state_->freed.wait_until(lock, deadline) == std::cv_status::timeout && state_->idle.empty() &&
          state_->open >= limit)
        throw Error(0, "timed out waiting for a free database connection");
    }
  }
  stale.reset();
  try {
    return std::make_unique<Connection>(state_->connect_string);
  } catch (...) {
    {
      std::lock_guard lock(state_->mutex);
      --state_->open;
    }
    state_->freed.notify_one();
    try {
      throw;
    } catch (const Error&) {
      throw;
    } catch (...) {
      rethrow_as_db_error();
    }
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!conn->broken && static_cast<int>(state_->idle.size()) < config_.pool_size) {
      state_->idle.push_back(std::move(conn));
    } else {
      --state_->open;
    }
  }
  state_->freed.notify_one();
  conn.reset();  // closed outside the lock when not kept
}

int Pool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

int Pool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->idle.size());
}

}  // namespace pos::db
