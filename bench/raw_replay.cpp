// What the database alone gives: replays statement lists as fast as MariaDB
// answers, one connection per list, with no HTTP, JSON or threads in between.
// bench/pos_load.mjs --raw captures the server's own statements for each
// waiter's saves and runs this on them, so the two paces compare one to one.
//
//   raw_replay FILE SECONDS
//
// FILE: one list per waiter; a line "--" ends a list, every other line is one
// statement (newlines inside statements written as "\n", backslashes as "\\").
// The connection comes from POS_TEST_DB_HOST/PORT/USER/PASSWORD and
// RAW_REPLAY_DB. Prints one line: lists, rounds, seconds, milliseconds per round.
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string unescape(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out += line[i + 1] == 'n' ? '\n' : line[i + 1];
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

std::vector<std::vector<std::string>> read_lists(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::vector<std::vector<std::string>> lists(1);
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      lists.emplace_back();
    } else if (!line.empty()) {
      lists.back().push_back(unescape(line));
    }
  }
  if (lists.back().empty()) lists.pop_back();
  return lists;
}

MYSQL* connect() {
  MYSQL* c = mysql_init(nullptr);
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const std::string host = env_or("POS_TEST_DB_HOST", "127.0.0.1"), user = env_or("POS_TEST_DB_USER", "root"),
                    password = env_or("POS_TEST_DB_PASSWORD", ""), db = env_or("RAW_REPLAY_DB", "");
  const unsigned port = static_cast<unsigned>(std::stoul(env_or("POS_TEST_DB_PORT", "3306")));
  if (!mysql_real_connect(c, host.c_str(), user.c_str(), password.c_str(), db.c_str(), port, nullptr, 0))
    throw std::runtime_error(mysql_error(c));
  // The server's own connection settings.
  for (const char* s : {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", "SET autocommit = 0"})
    if (mysql_query(c, s)) throw std::runtime_error(mysql_error(c));
  return c;
}

// Sends one statement and reads its whole answer, as the server does.
void run(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size())) throw std::runtime_error(mysql_error(c) + (": " + sql));
  if (MYSQL_RES* res = mysql_store_result(c)) {
    while (mysql_fetch_row(res)) {
    }
    mysql_free_result(res);
  } else if (mysql_field_count(c) != 0) {
    throw std::runtime_error(mysql_error(c));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: raw_replay FILE SECONDS\n";
    return 2;
  }
  try {
    const auto lists = read_lists(argv[1]);
    const double seconds = std::stod(argv[2]);
    mysql_library_init(0, nullptr, nullptr);
    std::vector<MYSQL*> connections;
    for (std::size_t i = 0; i < lists.size(); ++i) connections.push_back(connect());

    std::atomic<long> rounds{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      threads.emplace_back([&, i] {
        mysql_thread_init();
        try {
          while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& sql : lists[i]) run(connections[i], sql);
            ++rounds;
          }
        } catch (const std::exception& e) {
          std::cerr << "raw_replay: " << e.what() << "\n";
          failed = true;
        }
        mysql_thread_end();
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (MYSQL* c : connections) mysql_close(c);
    mysql_library_end();
    if (failed) return 1;
    std::printf("lists %zu rounds %ld seconds %.3f ms_per_round %.4f\n", lists.size(), rounds.load(), elapsed,
                rounds ? 1000.0 * elapsed * static_cast<double>(lists.size()) / static_cast<double>(rounds) : 0.0);
  } catch (const std::exception& e) {
    std::cerr << "raw_replay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
