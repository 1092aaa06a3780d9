/*
 * Keeps one entry of outstanding bytes per download and sums them by device on request, so
 * releasing an entry is enough to free its share.
 */
#include "downloader/transfer/space_book.h"

#include <algorithm>

std::int64_t SpaceBook::reserved(std::uint64_t device, Id except) const {
    std::int64_t sum = 0;
    for (const auto& [id, entry] : entries_)
        if (id != except && entry.device == device) sum += entry.bytes;
    return sum;
}

SpaceBook::Id SpaceBook::reserve(std::uint64_t device, std::int64_t bytes) {
    const Id id = next_++;
    entries_[id] = Entry{device, std::max<std::int64_t>(0, bytes)};
    return id;
}

void SpaceBook::shrink_to(Id id, std::int64_t still_to_come) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // An entry of 100 stays 100 when told 150 and becomes 0 when told -5.
    it->second.bytes = std::clamp<std::int64_t>(still_to_come, 0, it->second.bytes);
}

void SpaceBook::release(Id id) { entries_.erase(id); }
