/*
 * Checks how a book of byte ranges shares one file among numbered holders: what an idle holder is
 * given, which delivered bytes count as new, and where given-back bytes go. A holder is assigned a
 * range, marked as answered, and then moves its cursor forward with its deliveries. The case table
 * brings three holders to a known state and asks what a fourth receives; the later tests walk
 * through pausing, racing copies and resizing. Times are passed in as offsets from one start
 * point, so nothing here waits.
 */
#include <array>
#include <functional>
#include <gmock/gmock.h>

#include "downloader/transfer/range_book.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = RangeBook::Kind;

constexpr std::int64_t kKiB = 1024;
const Clock::time_point t0{};

// The ranges and times expected below follow from these values: a 1000 KiB file makes ten pieces,
// and silence is judged against two seconds.
RangeBook::Tuning tuning() {
    RangeBook::Tuning t;
    t.piece = 100 * kKiB;
    t.min_steal = 10 * kKiB;
    t.patience = 2s;
    t.slow_share = 0.2;
    return t;
}

// Three holders on the first three pieces of a 1000 KiB file, all answered;
// each then brings `bytes_per_second` for `seconds` seconds.
void run_three(RangeBook& book, std::array<std::int64_t, 3> bytes_per_second, int seconds) {
    for (int h = 0; h < 3; ++h) {
        book.assign(h, t0);
        book.answered(h, t0);
    }
    // Seconds run in the outer loop so that the book sees time move only forward, with the three
    // holders taking turns. A rate of zero makes no delivery at all.
    for (int s = 1; s <= seconds; ++s)
        for (int h = 0; h < 3; ++h)
            if (bytes_per_second[h] > 0)
                book.deliver(h, book.cursor_of(h), bytes_per_second[h], t0 + std::chrono::seconds(s));
}

ByteRange range(std::int64_t from_kib, std::int64_t to_kib) { return {from_kib * kKiB, to_kib * kKiB}; }

}  // namespace

// Beside ByteRange, where gtest looks for it.
void PrintTo(const ByteRange& r, std::ostream* os) { *os << "[" << r.start << ", " << r.end << ")"; }

namespace {

struct AssignCase {
    const char* name;
    std::function<void(RangeBook&)> before;
    Clock::time_point at;
    Kind kind;
    ByteRange bytes;
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class AssignTest : public ::testing::TestWithParam<AssignCase> {};

// What a fourth, idle holder is given.
TEST_P(AssignTest, GivesTheIdleHolderTheRightWork) {
    RangeBook book(0, 1000 * kKiB, tuning());
    GetParam().before(book);
    const auto work = book.assign(3, GetParam().at);
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->kind, GetParam().kind);
    EXPECT_EQ(work->bytes, GetParam().bytes);
}

// A range that is held back goes before free bytes: in the copy cases part of the file is still
// free, yet the fourth holder gets a copy. One byte a second for three seconds puts the slow
// cursor at 100 KiB + 3, where the copy starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssignTest,
    ::testing::Values(
        AssignCase{"lowest_free_piece_first", [](RangeBook& b) { run_three(b, {10 * kKiB, 10 * kKiB, 10 * kKiB}, 1); },
                   t0 + 1s, Kind::piece, range(300, 400)},
        AssignCase{"given_back_bytes_go_out_first",
                   [](RangeBook& b) {
                       run_three(b, {10 * kKiB, 10 * kKiB, 10 * kKiB}, 1);
                       b.release(1);  // its range failed after 10 KiB
                   },
                   t0 + 1s, Kind::piece, range(110, 200)},
        AssignCase{"no_answer_for_too_long_gets_a_copy",
                   [](RangeBook& b) {
                       b.assign(0, t0);
                       b.answered(0, t0);
                       b.assign(1, t0);  // never answers
                       b.deliver(0, 0, 50 * kKiB, t0 + 3s);
                   },
                   t0 + 3s, Kind::copy, range(100, 200)},
        AssignCase{"silent_range_anywhere_gets_a_copy_of_its_rest",
                   [](RangeBook& b) {
                       // Holder 2 stops at 220 KiB after the first second, so at 4 s it has been
                       // quiet for three seconds against a patience of two.
                       run_three(b, {20 * kKiB, 20 * kKiB, 20 * kKiB}, 1);
                       b.deliver(0, b.cursor_of(0), 20 * kKiB, t0 + 4s);
                       b.deliver(1, b.cursor_of(1), 20 * kKiB, t0 + 4s);
                   },
                   t0 + 4s, Kind::copy, range(220, 300)},
        AssignCase{"dripping_range_gets_a_copy",
                   [](RangeBook& b) { run_three(b, {30 * kKiB, 1, 30 * kKiB}, 3); }, t0 + 3s, Kind::copy,
                   {100 * kKiB + 3, 200 * kKiB}},
        AssignCase{"the_lowest_held_back_range_is_copied_first",
                   [](RangeBook& b) { run_three(b, {30 * kKiB, 1, 1}, 3); }, t0 + 3s, Kind::copy,
                   {100 * kKiB + 3, 200 * kKiB}},
        AssignCase{"no_free_bytes_steals_half_the_largest",
                   [](RangeBook& b) {
                       // Three pieces use up a 300 KiB file, so nothing is free. After one second
                       // 90, 60 and 80 KiB are left; the largest rest is 10 to 100, and its upper
                       // half starts at 10 + 45 = 55.
                       RangeBook small(0, 300 * kKiB, tuning());
                       b = small;
                       run_three(b, {10 * kKiB, 40 * kKiB, 20 * kKiB}, 1);
                   },
                   t0 + 1s, Kind::steal, range(55, 100)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeBook, AHolderWeHoldBackIsNotJudgedAsSilent) {
    for (const bool paused : {true, false}) {
        RangeBook book(0, 1000 * kKiB, tuning());
        run_three(book, {30 * kKiB, 30 * kKiB, 30 * kKiB}, 2);
        if (paused) book.set_paused(2, true, t0 + 2s);
        book.deliver(0, book.cursor_of(0), 30 * kKiB, t0 + 3s);
        book.deliver(1, book.cursor_of(1), 30 * kKiB, t0 + 3s);
        // Holder 2 was last heard at 2 s, three seconds before, and is named unless paused.
        // Holders 0 and 1 have been quiet for exactly two seconds, which is not yet too long,
        // hence -1 for nobody.
        EXPECT_EQ(book.laggard(t0 + 5s), paused ? -1 : 2) << (paused ? "paused" : "not paused");
    }
}

TEST(RangeBook, TheFirstCopyToFinishWinsAndTheOtherIsDropped) {
    RangeBook book(0, 200 * kKiB, tuning());
    book.assign(0, t0);
    book.answered(0, t0);
    book.deliver(0, 0, 10 * kKiB, t0 + 1s);
    const auto copy = book.assign(1, t0 + 5s);  // holder 0 silent for 4 s
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(copy->kind, Kind::copy);
    EXPECT_EQ(copy->bytes, range(10, 100));
    EXPECT_TRUE(book.has_partner(0));

    auto first = book.deliver(1, 10 * kKiB, 50 * kKiB, t0 + 6s);
    EXPECT_EQ(first.from, 10 * kKiB);
    EXPECT_EQ(first.to, 60 * kKiB);
    // The original wakes up behind the copy: nothing of it is new.
    auto behind = book.deliver(0, 10 * kKiB, 20 * kKiB, t0 + 6s);
    EXPECT_GE(behind.from, behind.to);
    // 60 + 40 reaches the end of the range at 100 KiB, so the copy wins. The result names holder 0
    // as the one to drop, and neither holder keeps the range.
    auto last = book.deliver(1, 60 * kKiB, 40 * kKiB, t0 + 7s);
    EXPECT_TRUE(last.range_done);
    EXPECT_EQ(last.drop, 0);
    EXPECT_FALSE(book.is_held(0));
    EXPECT_FALSE(book.is_held(1));
}

TEST(RangeBook, ShortenedExtendedAndReleasedBytesAllComeBackExactlyOnce) {
    RangeBook book(0, 400 * kKiB, tuning());
    book.hold(0, range(0, 400), t0);  // the first stream holds the whole file
    book.shorten(0, 100 * kKiB);      // and becomes the head range
    EXPECT_EQ(book.range_of(0), range(0, 100));
    ASSERT_TRUE(book.has_free());
    EXPECT_EQ(book.first_free(), 100 * kKiB);
    // The extension is larger than asked: the request reaches to 150 KiB, but the range grows by
    // 100 KiB to 200.
    EXPECT_TRUE(book.extend(0, 150 * kKiB)) << "the bytes after the head are still free";
    EXPECT_EQ(book.range_of(0), range(0, 200));
    const auto second = book.assign(1, t0);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->bytes, range(200, 300));
    EXPECT_FALSE(book.extend(0, 250 * kKiB)) << "the next bytes belong to holder 1";

    book.deliver(1, 200 * kKiB, 30 * kKiB, t0 + 1s);
    // The unfinished 230 to 300 joins the free bytes behind it, so the next piece runs from 230 to
    // 330, across the old boundary at 300.
    book.release(1);
    std::vector<ByteRange> handed;
    while (const auto w = book.assign(2, t0 + 1s)) {
        // With the free bytes gone, holder 0 still has an unfinished range, so other kinds of work
        // may be offered; those end the loop.
        if (w->kind != Kind::piece) break;
        handed.push_back(w->bytes);
        book.deliver(2, w->bytes.start, w->bytes.size(), t0 + 1s);
    }
    EXPECT_THAT(handed, ::testing::ElementsAre(range(230, 330), range(330, 400)));
    book.deliver(0, 0, 200 * kKiB, t0 + 2s);
    EXPECT_TRUE(book.is_complete());
}

}  // namespace
