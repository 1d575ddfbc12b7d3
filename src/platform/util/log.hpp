#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Each key (a user) may have its lines written one by one up to `burst` at once and
// then one a second; past that take() answers false and the caller counts the line
// instead, so one key cannot flood the console and the others keep their lines.
// Any thread. Keys whose allowance is whole again are forgotten.
class LineShare {
 public:
  explicit LineShare(double burst) : burst_(burst) {}
  bool take(const std::string& key);
  // The same at a given moment, in milliseconds of the steady clock.
  bool take(const std::string& key, long long now_ms);

 private:
  struct Allowance {
    double left;
    long long at_ms;
  };
  double left_at(const Allowance& a, long long now_ms) const;

  const double burst_;
  std::mutex mutex_;
  std::unordered_map<std::string, Allowance> allowances_;
  std::size_t prune_at_ = 64;
};
}  // namespace pos
