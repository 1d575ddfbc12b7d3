#include "platform/util/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace pos {
namespace {
std::mutex console_mutex;
}

void log_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(console_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void log_line(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line.append(text);
  log_line(line);
}

void CountedLine::count() {
  counted_.fetch_add(1);
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  long long last = last_report_ms_.load();
  if (now - last < 1000 || !last_report_ms_.compare_exchange_strong(last, now)) return;
  log_line(text_, std::to_string(counted_.exchange(0)));
}
}  // namespace pos
