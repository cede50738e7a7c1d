// The allocator's policy for a process whose calls carry large texts.
#pragma once

namespace heap {
// Freed memory stays with the process for the next call instead of going
// back to the system after each one: a call that carries a 256 KiB chunk
// or a 4 MB message list allocates and frees several buffers of that size,
// and every page handed back is a page fault when the next call touches it
// again (under a hypervisor most of the call's time). Keeps at most
// kKeptBytes free; blocks of kMappedBytes and more are still mapped apart.
inline constexpr int kKeptBytes = 64 << 20;
inline constexpr int kMappedBytes = 32 << 20;
void keep_freed_memory();
}  // namespace heap
