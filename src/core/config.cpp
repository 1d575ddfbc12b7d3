#include "core/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace pos::core {

namespace {
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

int env_int(const char* name, int fallback, int lo, int hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(v, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != std::char_traits<char>::length(v) || n < lo || n > hi)
    throw std::runtime_error(std::string("setting ") + name + " must be a whole number from " + std::to_string(lo) +
                             " to " + std::to_string(hi));
  return n;
}

// templates/ and static/ lie beside the program; from a build folder that is the source tree above it.
std::filesystem::path find_home(const char* argv0) {
  if (const char* h = std::getenv("POS_HOME"); h && *h) return std::filesystem::path(h);
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::absolute(argv0);
  for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "templates") && std::filesystem::is_directory(dir / "static")) return dir;
    if (dir == dir.root_path()) break;
  }
  return std::filesystem::current_path();
}
}  // namespace

Config load_config(const char* argv0) {
  Config c;
  c.secret_key = env_or("POS_SECRET_KEY", "");
  if (c.secret_key.empty()) throw std::runtime_error("setting POS_SECRET_KEY (the session signing key) is missing");
  c.database.host = env_or("POS_DB_HOST", "127.0.0.1");
  c.database.port = env_int("POS_DB_PORT", 3306, 1, 65535);
  c.database.user = env_or("POS_DB_USER", "");
  c.database.password = env_or("POS_DB_PASSWORD", "");
  c.database.database = env_or("POS_DB_NAME", "");
  if (c.database.user.empty()) throw std::runtime_error("setting POS_DB_USER is missing");
  if (c.database.database.empty()) throw std::runtime_error("setting POS_DB_NAME is missing");
  c.port = env_int("POS_PORT", 8080, 1, 65535);
  c.home = find_home(argv0);
  c.worker_threads = static_cast<unsigned>(env_int("POS_WORKERS", 64, 1, 1100));
  // A quarter of the workers: one client's flood leaves three quarters to the others.
  c.workers_per_client = static_cast<unsigned>(
      env_int("POS_WORKERS_PER_CLIENT", static_cast<int>(std::max(1u, c.worker_threads / 4)), 1,
              static_cast<int>(c.worker_threads)));
  // A quarter of the workers too: reports and exports over years of receipts run
  // beside the tills, never in their place.
  c.back_office_workers = static_cast<unsigned>(
      env_int("POS_BACK_OFFICE_WORKERS", static_cast<int>(std::max(1u, c.worker_threads / 4)), 1,
              static_cast<int>(c.worker_threads)));
  // The socket threads only parse and write; one keeps hand-offs cheap (more cost
  // CPU in waking each other and serve no faster).
  c.io_threads = static_cast<unsigned>(env_int("POS_IO_THREADS", 1, 1, 64));
  c.smtp_ca_file = env_or("POS_SMTP_CA_FILE", "");
  c.realtime_per_user = static_cast<unsigned>(env_int("POS_REALTIME_PER_USER", 32, 2, 1000));
  c.password_clean_places = static_cast<unsigned>(env_int("POS_PASSWORD_CLEAN_PLACES", 32, 0, 128));
  c.password_known_places = static_cast<unsigned>(env_int("POS_PASSWORD_KNOWN_PLACES", 16, 0, 128));
  c.max_form_bytes = static_cast<std::size_t>(env_int("POS_MAX_FORM_KIB", 256, 16, 16 * 1024)) * 1024;
  c.anonymous_body_bytes = static_cast<std::size_t>(env_int("POS_ANONYMOUS_BODY_KIB", 8, 1, 256)) * 1024;
  // At least one whole upload (16 MiB) fits.
  c.body_memory_bytes = static_cast<std::size_t>(env_int("POS_BODY_MEMORY_MIB", 64, 16, 64 * 1024)) * 1024 * 1024;
  c.max_connections = static_cast<std::size_t>(env_int("POS_MAX_CONNECTIONS", 4096, 16, 1000000));
  c.max_connections_per_address =
      static_cast<std::size_t>(env_int("POS_MAX_CONNECTIONS_PER_ADDRESS", 512, 8, 1000000));
  c.bodies_per_client = static_cast<std::size_t>(env_int("POS_BODIES_PER_CLIENT", 32, 1, 1000000));
  c.head_seconds = env_int("POS_HEAD_SECONDS", 5, 1, 600);
  c.body_stall_seconds = env_int("POS_BODY_STALL_SECONDS", 5, 1, 600);
  c.answer_disk_bytes = static_cast<std::uint64_t>(env_int("POS_ANSWER_DISK_MIB", 4096, 64, 1024 * 1024)) * 1024 * 1024;
  c.temp_dir = env_or("TMPDIR", "/tmp");
  if (c.temp_dir.empty()) c.temp_dir = "/tmp";
  return c;
}

}  // namespace pos::core
