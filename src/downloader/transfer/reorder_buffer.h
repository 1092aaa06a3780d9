#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Bytes that arrived ahead of the end of the partial file, kept in memory
// until the file reaches them. The file is only ever appended to, so this is
// where the other connections' ranges wait; its owner keeps it under a fixed
// size by pausing those connections.
class ReorderBuffer {
public:
    using Sink = std::function<void(const char* data, size_t size)>;

    ReorderBuffer() = default;
    ReorderBuffer(const ReorderBuffer&) = delete;
    ReorderBuffer& operator=(const ReorderBuffer&) = delete;

    // Bytes held, not counting what the blocks have reserved.
    size_t held() const { return held_; }
    // Memory taken: the blocks in use and the spare ones.
    size_t reserved() const { return reserved_; }
    void store(std::int64_t offset, const char* data, size_t size);
    // Hands `sink` every held byte from `position` on, in order, up to the
    // first gap; forgets them and anything before `position`. Gives the
    // position after the last byte handed over.
    std::int64_t drain(std::int64_t position, const Sink& sink);
    void clear();
    // Frees the spare blocks, for memory another buffer needs more.
    void release_spare();

private:
    // Pieces from one connection are appended to one block while they follow
    // on, so a block is one allocation per 256 KiB rather than per 16 KiB.
    static constexpr size_t kBlock = 256 * 1024;
    std::map<std::int64_t, std::string> blocks_;
    // Drained blocks are kept for reuse: a fresh block costs a page fault
    // per 4 KiB, which took more CPU than the copying itself.
    std::vector<std::string> spare_;
    size_t held_ = 0;
    size_t reserved_ = 0;
};
