#include "base/heap.h"

#include <malloc.h>

namespace heap {
void keep_freed_memory() {
    // A fixed mapping threshold also stops glibc from moving it (and the
    // trim threshold with it) on its own.
    mallopt(M_MMAP_THRESHOLD, kMappedBytes);
    mallopt(M_TRIM_THRESHOLD, kKeptBytes);
}
}  // namespace heap
