#pragma once
// The memory the process keeps resident after a burst of work it will not repeat soon (the
// page's life in the window, which touches most of the web engine's code): what can be read
// again from its files is let go, and the allocator gives back its free pages.

#include <cstddef>

namespace pm::os {

// Lets go of the process's resident pages that are copies of files and were never changed
// (program code, read-only data, read-only file mappings): they leave the process's memory
// and come back from the system's file cache when next used. Pages the process changed (its
// data, relocated tables) stay. Then the allocator's free memory is given back. The bytes
// let go (0 when nothing could be read). Any thread; takes about a millisecond.
// Platform: Linux: the mappings of /proc/self/smaps without write permission and without
// changed ("Anonymous") or swapped pages, given back with madvise(MADV_DONTNEED), then
// malloc_trim.
std::size_t trim_working_set();

}  // namespace pm::os
