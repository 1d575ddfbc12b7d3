#pragma once
#include <atomic>
#include <string>
#include <string_view>

namespace pos {
// One diagnostic line on standard output; lines from concurrent threads never interleave.
void log_line(std::string_view text);
void log_line(std::string_view prefix, std::string_view text);

// Counts one kind of event and reports the count in one line a second at most,
// "<text><count>", so a flood of them never writes a line each. Any thread.
class CountedLine {
 public:
  explicit CountedLine(std::string text) : text_(std::move(text)) {}
  void count();

 private:
  const std::string text_;
  std::atomic<long long> counted_{0};
  std::atomic<long long> last_report_ms_{0};
};
}  // namespace pos
