#include <gmock/gmock.h>
#include <vector>

#include "downloader/transfer/tail_check.h"
#include "support/content.h"
#include "support/temp_dir.h"

using namespace quorlin::test;

namespace {

struct MatchCase {
    const char* name;
    std::string body;             // the answer's start as it arrives
    std::vector<size_t> pieces;   // the sizes it arrives in; the rest in one
    TailMatch::State state;
    size_t overlap;               // bytes of the body taken as the overlap
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class TailMatchTest : public ::testing::TestWithParam<MatchCase> {};

const std::string kTail = "the last bytes of the partial file";

// However the answer's first bytes are cut into pieces, exactly the overlap
// is taken from them, and any difference is found.
TEST_P(TailMatchTest, TakesTheOverlapAndJudgesIt) {
    const MatchCase& c = GetParam();
    TailMatch match(kTail);
    size_t at = 0, taken = 0;
    std::vector<size_t> pieces = c.pieces;
    pieces.push_back(c.body.size());
    for (const size_t piece : pieces) {
        const size_t n = std::min(piece, c.body.size() - at);
        taken += match.feed(c.body.data() + at, n);
        at += n;
        if (at == c.body.size()) break;
    }
    EXPECT_EQ(match.state(), c.state);
    EXPECT_EQ(taken, c.overlap);
}

std::string with_byte_changed(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailMatchTest,
    ::testing::Values(
        MatchCase{"equal_in_one_piece_then_new_bytes", kTail + "new", {}, TailMatch::State::equal, kTail.size()},
        MatchCase{"equal_over_many_pieces", kTail + "new", {1, 2, 3, 5, 8, 13}, TailMatch::State::equal, kTail.size()},
        MatchCase{"a_piece_that_holds_the_end_of_the_overlap_and_new_bytes", kTail + "new", {30},
                  TailMatch::State::equal, kTail.size()},
        MatchCase{"the_first_byte_differs", with_byte_changed(kTail, 0) + "new", {}, TailMatch::State::different,
                  kTail.size()},
        MatchCase{"the_last_byte_differs", with_byte_changed(kTail, kTail.size() - 1), {10},
                  TailMatch::State::different, kTail.size()},
        MatchCase{"cut_before_the_overlap_ends", kTail.substr(0, 20), {7}, TailMatch::State::comparing, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadTail, GivesTheLastBytesBeforeThePrefixOrNothing) {
    TempDir dir;
    const std::string path = dir.file("weights.bin.part");
    const std::string content = make_content(3 * kTailCheck);
    write_file(path, content);
    EXPECT_EQ(read_tail(path, 2 * kTailCheck), content.substr(kTailCheck, kTailCheck));
    EXPECT_EQ(read_tail(path, kTailCheck), content.substr(0, kTailCheck));
    EXPECT_EQ(read_tail(path, kTailCheck - 1), std::nullopt) << "too short to check";
    EXPECT_EQ(read_tail(path, 4 * kTailCheck), std::nullopt) << "the file ends before the prefix";
    EXPECT_EQ(read_tail(dir.file("missing"), 2 * kTailCheck), std::nullopt);
}

}  // namespace
