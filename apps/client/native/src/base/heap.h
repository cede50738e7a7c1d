// The allocator's policy for a process whose calls carry large texts.
#pragma once

namespace heap {
// Freed memory stays with the process for the next call instead of going
// back to the system after each one: a call that carries a 256 KiB chunk
// or a 4 MB message list allocates and frees several buffers of that size,
// and every page handed back is a page fault when the next call touches it
// again (under a hypervisor most of the call's time). Blocks of every size
// come from the heap, none is mapped apart: glibc maps a block of 32 MiB or
// more on its own and unmaps it when it is freed, so that each answer of
// that size (a long conversation read whole) faulted in all its pages anew.
// The heap gives back what lies free at its top beyond kKeptBytes; a freed
// block below a block in use stays with the process until it is used again.
inline constexpr int kKeptBytes = 64 << 20;
void keep_freed_memory();
}  // namespace heap
