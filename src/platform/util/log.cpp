#include "platform/util/log.hpp"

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
}  // namespace pos
