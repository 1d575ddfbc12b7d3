#pragma once
// Running a whole transaction again when the database undid it for a deadlock,
// or when what it read changed under it.
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/db/db.hpp"

namespace pos::db {

inline constexpr int kTransactionAttempts = 5;

// Runs `attempt` (one whole transaction, answering an optional) again when the
// database picked it as a deadlock's victim, or when it answered none because
// what it read moved under it; the database or this rolls the attempt back.
// After the last attempt a deadlock is rethrown, and a moved read throws
// `gave_up` as a runtime_error.
template <class Attempt>
auto retry_transaction(Session& s, Attempt&& attempt, const char* gave_up) {
  for (int n = 1;; ++n) {
    try {
      if (auto done = attempt()) return std::move(*done);
    } catch (const Error& e) {
      s.rollback();
      if (!e.deadlock() || n == kTransactionAttempts) throw;
      continue;
    }
    s.rollback();
    if (n == kTransactionAttempts) throw std::runtime_error(gave_up);
  }
}

// Runs `work` (one whole transaction) again when the database picked it as a
// deadlock's victim; the database has already undone it.
template <class Work>
auto retry_on_deadlock(Session& s, Work&& work) -> decltype(work()) {
  return retry_transaction(s, [&] { return std::optional<decltype(work())>(work()); }, "");
}

}  // namespace pos::db
