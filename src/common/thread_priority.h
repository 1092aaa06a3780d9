#pragma once

namespace quorlin {

// Lowers the calling thread's scheduling priority (its nice value, by
// `steps`, at most to 19); threads it starts afterwards inherit it. The
// window's transfers and hashing run so, and the UI thread keeps its turn
// when they saturate the CPU. False when the system refused.
bool lower_this_thread_priority(int steps);

// A lowered thread that holds a lock the UI thread needs makes the UI thread
// wait as long as the lowered one waits for the CPU. The C library's heap is
// such a lock: past eight heaps per core, new threads share the heaps there
// are, the UI thread's among them. Called at the start of the window's
// program, before any thread starts, this gives every thread a heap of its
// own.
void keep_thread_heaps_apart();

}  // namespace quorlin
