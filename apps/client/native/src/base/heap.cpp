#include "base/heap.h"

#include <malloc.h>

namespace heap {
void keep_freed_memory() {
    // No block mapped apart; a fixed trim threshold also stops glibc from
    // moving it on its own.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, kKeptBytes);
}
}  // namespace heap
