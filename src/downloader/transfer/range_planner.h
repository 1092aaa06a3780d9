#pragma once

#include <cstdint>
#include <map>
#include <optional>

// Half-open byte range [start, end).
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t size() const { return end - start; }
};

// The bytes of the file no connection is asked for yet. Pieces go out lowest
// first, so every connection works close to the end of the partial file and
// what they fetch fits the reorder buffer; bytes a connection gives up come
// back and go out again first.
class RangePlanner {
public:
    RangePlanner(std::int64_t from, std::int64_t to, std::int64_t piece);

    bool has_free() const { return !free_.empty(); }
    // Start of the lowest free byte; only when has_free().
    std::int64_t first_free() const { return free_.begin()->first; }
    std::optional<ByteRange> next_piece();
    void give_back(ByteRange range);

private:
    std::int64_t piece_;
    std::map<std::int64_t, std::int64_t> free_;  // start -> end, never touching
};
