/*
 * Blocks are keyed by the file offset of their first byte, so storing finds the block to continue
 * by lookup and draining takes them from the front. Emptied blocks of standard capacity go to a
 * spare list that storing draws on first. Two counters follow along: one for bytes held, one for
 * capacity in use or spare.
 */
#include "downloader/transfer/reorder_buffer.h"

#include <algorithm>
#include <iterator>

void ReorderBuffer::store(std::int64_t offset, const char* data, size_t size) {
    if (size == 0) return;
    held_ += size;
    if (!blocks_.empty()) {
        auto it = blocks_.lower_bound(offset);
        if (it != blocks_.begin()) {
            auto& [start, block] = *std::prev(it);
            // Only a block ending exactly at `offset` is continued, and never past kBlock, so
            // appending does not reallocate it.
            if (start + static_cast<std::int64_t>(block.size()) == offset && block.size() + size <= kBlock) {
                block.append(data, size);
                return;
            }
        }
    }
    std::string block;
    if (!spare_.empty() && size <= kBlock) {
        block = std::move(spare_.back());
        spare_.pop_back();
    } else {
        block.reserve(std::max(kBlock, size));
        reserved_ += block.capacity();
    }
    block.append(data, size);
    // try_emplace leaves `block` unmoved when the offset is taken, so it can still be compared and
    // recycled below.
    auto [it, added] = blocks_.try_emplace(offset, std::move(block));
    if (added) return;
    // The same offset twice (a second copy of a range): keep the longer, or
    // the shorter would be counted as held for ever.
    std::string& kept = it->second;
    if (block.size() > kept.size()) std::swap(kept, block);
    held_ -= block.size();
    block.clear();
    if (block.capacity() == kBlock) spare_.push_back(std::move(block));
    else reserved_ -= block.capacity();
}

std::int64_t ReorderBuffer::drain(std::int64_t position, const Sink& sink) {
    while (!blocks_.empty() && blocks_.begin()->first <= position) {
        auto node = blocks_.extract(blocks_.begin());
        std::string& block = node.mapped();
        const std::int64_t end = node.key() + static_cast<std::int64_t>(block.size());
        held_ -= block.size();
        if (end > position) {
            // Skips what the file already has: at position 100, a block of 50 bytes starting at 80
            // gives its last 30 and moves the position to 130.
            const size_t skip = static_cast<size_t>(position - node.key());
            sink(block.data() + skip, block.size() - skip);
            position = end;
        }
        block.clear();
        if (block.capacity() == kBlock) spare_.push_back(std::move(block));
        else reserved_ -= block.capacity();
    }
    return position;
}

void ReorderBuffer::clear() {
    blocks_.clear();
    spare_.clear();
    held_ = 0;
    reserved_ = 0;
}

void ReorderBuffer::release_spare() {
    for (const std::string& block : spare_) reserved_ -= block.capacity();
    spare_.clear();
}
