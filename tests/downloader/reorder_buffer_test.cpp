/*
 * Checks a buffer that takes blocks of bytes at file offsets in whatever order they arrive and
 * hands them on as one gapless run. Each case stores its blocks, drains once from a given position
 * into a string, and compares the text, the returned position and the bytes left behind.
 */
#include <gmock/gmock.h>
#include <string>
#include <utility>
#include <vector>

#include "downloader/transfer/reorder_buffer.h"

namespace {

struct ReorderCase {
    const char* name;
    std::vector<std::pair<std::int64_t, std::string>> stored;
    std::int64_t drain_from;
    std::string drained;  // what reaches the file, in order
    size_t held_after;
};

void PrintTo(const ReorderCase& c, std::ostream* os) { *os << c.name; }

class ReorderBufferTest : public ::testing::TestWithParam<ReorderCase> {};

TEST_P(ReorderBufferTest, HandsOverTheBytesFromThePositionUpToTheFirstGap) {
    ReorderBuffer buffer;
    for (const auto& [offset, bytes] : GetParam().stored) buffer.store(offset, bytes.data(), bytes.size());
    std::string out;
    const std::int64_t end = buffer.drain(GetParam().drain_from, [&](const char* d, size_t n) { out.append(d, n); });
    EXPECT_EQ(out, GetParam().drained);
    // The returned position is where the next drain would start; when nothing could be handed over
    // it equals the position passed in.
    EXPECT_EQ(end, GetParam().drain_from + static_cast<std::int64_t>(out.size()));
    EXPECT_EQ(buffer.held(), GetParam().held_after);
    // Clearing must also give up blocks stuck behind a gap, such as the three bytes at 20 in the
    // gap case.
    buffer.clear();
    EXPECT_EQ(buffer.reserved(), 0u);
}

// In the overlap case the blocks cover 10 to 14 and 12 to 16, so only "ef" of the second is new.
// Blocks made useless by others must not stay behind as held bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReorderBufferTest,
    ::testing::Values(
        ReorderCase{"in_order", {{10, "abc"}, {13, "def"}}, 10, "abcdef", 0},
        ReorderCase{"out_of_order", {{13, "def"}, {10, "abc"}}, 10, "abcdef", 0},
        ReorderCase{"gap_stops_the_drain", {{10, "abc"}, {20, "xyz"}}, 10, "abc", 3},
        ReorderCase{"nothing_at_the_position", {{12, "abc"}}, 10, "", 3},
        ReorderCase{"bytes_before_the_position_are_dropped", {{5, "01234abc"}}, 10, "abc", 0},
        ReorderCase{"overlap_is_written_once", {{10, "abcd"}, {12, "cdef"}}, 10, "abcdef", 0},
        ReorderCase{"repeated_offset_keeps_the_longer", {{10, "ab"}, {10, "abcd"}}, 10, "abcd", 0},
        ReorderCase{"repeated_offset_shorter_second", {{10, "abcd"}, {10, "ab"}}, 10, "abcd", 0},
        ReorderCase{"block_wholly_inside_another", {{10, "abcdef"}, {11, "bc"}}, 10, "abcdef", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
