#pragma once
// Stock writes that meet a sale or a count on the same rows in another order
// can deadlock; the database undoes the loser, which simply runs again.
#include "platform/db/db.hpp"

namespace pos::purchasing {

inline constexpr int kDeadlockAttempts = 3;

template <class Work>
auto retry_on_deadlock(Work&& work) -> decltype(work()) {
  for (int attempt = 1;; ++attempt) {
    try {
      return work();
    } catch (const db::Error& e) {
      if (!e.deadlock() || attempt == kDeadlockAttempts) throw;
    }
  }
}

}  // namespace pos::purchasing
