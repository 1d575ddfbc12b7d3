#pragma once
#include "platform/db/db.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace pos::core {

// Everything fixed at start; read from the environment (see README).
struct Config {
  std::string secret_key;
  db::PoolConfig database;
  std::string host = "0.0.0.0";
  int port = 8080;
  std::filesystem::path home;  // folder holding templates/ and static/
  unsigned worker_threads = 64;
  // Requests of one signed-in user, or of one client address without a session, that
  // run on the workers at once; the rest wait their turn without a worker.
  unsigned workers_per_client = 16;
  // Threads of the back office's work whose cost grows with the stored data
  // (reports, the dashboard's figures, exports, imports), across all clients.
  unsigned back_office_workers = 16;
  unsigned io_threads = 2;
  // Bounds of what clients may hold on the listener (README, settings).
  std::size_t max_form_bytes = 256 * 1024;
  std::size_t anonymous_body_bytes = 8 * 1024;
  std::size_t body_memory_bytes = 64 * 1024 * 1024;
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 512;
  std::size_t bodies_per_client = 32;
  long long head_seconds = 5;
  long long body_stall_seconds = 5;
  // Back-office answers waiting for their readers keep their bytes past a window in
  // temporary files in `temp_dir` (TMPDIR), at most this many bytes at once.
  std::uint64_t answer_disk_bytes = 4ULL * 1024 * 1024 * 1024;
  std::filesystem::path temp_dir = "/tmp";
  // Extra certificates the SMTP client trusts besides the system's (PEM); empty for none.
  std::string smtp_ca_file;
  // Real-time connections one signed-in user holds at once, connected or waiting to
  // connect; a new one past it closes that user's oldest.
  unsigned realtime_per_user = 32;
  // Places of the password lane only clients without a recent wrong password (or
  // known ones) may take.
  unsigned password_clean_places = 32;
  // Places of the password lane only known devices may take (a sign-in from a browser
  // that signed in as the typed name before).
  unsigned password_known_places = 16;
};

// Throws std::runtime_error naming the missing or malformed setting.
Config load_config(const char* argv0);

}  // namespace pos::core
