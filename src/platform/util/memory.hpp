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
}  // namespace pos
