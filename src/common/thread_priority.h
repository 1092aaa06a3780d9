#pragma once

namespace quorlin {

// Lowers the calling thread's scheduling priority (its nice value, by
// `steps`, at most to 19); threads it starts afterwards inherit it. The
// window's transfers and hashing run so, and the UI thread keeps its turn
// when they saturate the CPU. False when the system refused.
bool lower_this_thread_priority(int steps);

}  // namespace quorlin
