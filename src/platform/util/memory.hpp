#pragma once
#include <cstddef>

namespace pos {
// Queues of a dropped client can reach megabytes; the allocator keeps freed memory
// for itself unless asked. Call after freeing at least this much at once.
inline constexpr std::size_t kReleaseThreshold = 1024 * 1024;
// Hands free memory of every allocator arena back to the system.
void release_free_memory();
// Once at start-up: large blocks (request bodies, queued packets) are mapped on
// their own and unmapped when freed, instead of being kept in the heap after a burst.
void give_back_large_blocks();
// Once at start-up: glibc gives each allocating thread an arena of its own, up to
// eight per core, and an arena keeps what it held at its peak. With 64 workers a
// burst of large answers on many of them is kept many times over; two arenas per
// core still spare the workers from waiting on each other's. MALLOC_ARENA_MAX in
// the environment, when set, is left to rule.
void limit_allocator_arenas();
}  // namespace pos
