#include "platform/util/memory.hpp"

#include <malloc.h>

namespace pos {
void release_free_memory() { malloc_trim(0); }

void give_back_large_blocks() {
  // A fixed threshold also stops glibc from raising it after each freed block.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}
}  // namespace pos
