#pragma once
// Process-wide settings of the memory allocator, made once by a program at its start, before it starts threads.

namespace kestrovane::memory {

// Gives each thread's heap room for a few megabytes from the start. Otherwise the C library grows a thread's heap
// one page at a time, each step changing the process's memory map, which holds up every other thread touching
// fresh memory meanwhile; loading the history allocates tens of megabytes on several threads at once.
void prepareForParallelWork();

}  // namespace kestrovane::memory
