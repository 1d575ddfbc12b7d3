#include "platform/util/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace pos {
void release_free_memory() { malloc_trim(0); }

void give_back_large_blocks() {
  // A fixed threshold also stops glibc from raising it after each freed block.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(2 * cores));
}
}  // namespace pos
