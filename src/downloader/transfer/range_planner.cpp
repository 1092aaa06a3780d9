/*
 * Hands out the free bytes in pieces from the lowest offset and merges returned ranges with their
 * neighbours, so the map's entries stay sorted and apart.
 */
#include "downloader/transfer/range_planner.h"

#include <algorithm>
#include <iterator>

RangePlanner::RangePlanner(std::int64_t from, std::int64_t to, std::int64_t piece) : piece_(std::max<std::int64_t>(1, piece)) {
    if (to > from) free_.emplace(from, to);
}

std::optional<ByteRange> RangePlanner::next_piece() {
    if (free_.empty()) return std::nullopt;
    auto it = free_.begin();
    const ByteRange out{it->first, std::min(it->second, it->first + piece_)};
    const std::int64_t rest_end = it->second;
    free_.erase(it);
    if (out.end < rest_end) free_.emplace(out.end, rest_end);
    return out;
}

// Empty ranges are ignored. With [0,10) and [20,30) free, giving back [10,20) first absorbs the
// right entry, then stretches the left one to 30, leaving one entry.
void RangePlanner::give_back(ByteRange range) {
    if (range.size() <= 0) return;
    auto next = free_.lower_bound(range.start);
    if (next != free_.end() && next->first <= range.end) {
        range.end = std::max(range.end, next->second);
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->second >= range.start) {
            prev->second = std::max(prev->second, range.end);
            return;
        }
    }
    free_.emplace(range.start, range.end);
}
