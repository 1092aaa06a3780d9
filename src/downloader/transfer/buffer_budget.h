#pragma once

#include <atomic>
#include <cstddef>

// Memory that the reorder buffers of all of an engine's tasks take together.
// Each task has its own cap as well; this one keeps twenty downloads at once
// from holding twenty times what one does. While it is spent, connections
// that bring bytes ahead of their file wait; the connection at the head of
// each file writes straight to it and never waits for this. A buffer takes
// a block at a time, so the limit may be passed by a block per connection.
class BufferBudget {
public:
    explicit BufferBudget(size_t limit) : limit_(limit) {}
    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    bool is_spent() const { return used_.load() >= limit_; }
    void take(size_t size) { used_ += size; }
    void give_back(size_t size) { used_ -= size; }
    // Room for a paused connection to go on, or for a buffer to keep spare
    // blocks: a quarter of the budget left.
    bool has_room() const { return used_.load() <= limit_ / 4 * 3; }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};
