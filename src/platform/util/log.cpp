/*
 * Writes each diagnostic line to standard output whole, under one mutex. It also limits how often
 * lines get written: CountedLine folds a flood of one event into at most one count line a second,
 * and LineShare gives each key a refilling allowance of lines.
 */
#include "platform/util/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace pos {
namespace {
std::mutex console_mutex;

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void log_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // The line is built before the lock is taken, so the lock covers only the write and the flush.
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
  const long long now = steady_ms();
  long long last = last_report_ms_.load();
  // Only the thread whose compare-exchange moves the report time writes the line, so at most one
  // report is written a second; exchange(0) hands over the count and restarts it in one step.
  if (now - last < 1000 || !last_report_ms_.compare_exchange_strong(last, now)) return;
  log_line(text_, std::to_string(counted_.exchange(0)));
}

bool LineShare::take(const std::string& key) { return take(key, steady_ms()); }

double LineShare::left_at(const Allowance& a, long long now_ms) const {
  // Refills one line a second, capped at burst: with burst 5, left 0.5 and 1500 ms passed, left
  // becomes min(5, 2.0) = 2.0.
  return std::min(burst_, a.left + static_cast<double>(std::max(0LL, now_ms - a.at_ms)) / 1000.0);
}

bool LineShare::take(const std::string& key, long long now_ms) {
  std::lock_guard lock(mutex_);
  if (allowances_.size() >= prune_at_) {
    // Entries refilled to burst are dropped, since a new entry starts at burst anyway; the next
    // prune waits for twice the survivors, at least 64.
    std::erase_if(allowances_, [&](const auto& entry) { return left_at(entry.second, now_ms) >= burst_; });
    prune_at_ = std::max<std::size_t>(64, 2 * allowances_.size());
  }
  Allowance& a = allowances_.try_emplace(key, Allowance{burst_, now_ms}).first->second;
  a.left = left_at(a, now_ms);
  a.at_ms = now_ms;
  if (a.left < 1.0) return false;
  a.left -= 1.0;
  return true;
}
}  // namespace pos
