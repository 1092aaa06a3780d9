#pragma once

#include <atomic>
#include <cstddef>

// Bytes that the reorder buffers of all of an engine's tasks hold together.
// Each task has its own cap as well; this one keeps twenty downloads at once
// from holding twenty times what one does. A buffer that cannot take its
// share leaves the connection that brought the bytes paused; the connection
// at the head of each file writes straight to it and never waits for this.
class BufferBudget {
public:
    explicit BufferBudget(size_t limit) : limit_(limit) {}
    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    // Takes `size` bytes when they fit under the limit.
    bool try_take(size_t size);
    void give_back(size_t size) { used_ -= size; }
    // Room for a paused connection to go on: some left after what it brings.
    bool has_room() const { return used_.load() <= limit_ / 4 * 3; }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};
