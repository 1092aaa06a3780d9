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

RangeBook::Tuning tuning() {
    RangeBook::Tuning t;
    t.piece = 100 * kKiB;
    t.min_steal = 10 * kKiB;
    t.patience = 2s;
    t.judge_after = 1s;
    t.slow_share = 0.5;
    t.after_hold = 100ms;
    t.reach = 0;  // only the head of the file holds the rest back
    return t;
}

// Three holders on the first three pieces, all answered at t0; each then
// brings `bytes_per_second` every second for `seconds` seconds.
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
    std::int64_t file_kib;
    std::function<void(RangeBook&)> before;
    Clock::time_point at;
    bool proven;  // the idle holder's connection just brought a range whole
    Kind kind;
    ByteRange bytes;
    std::function<void(RangeBook::Tuning&)> tune = [](RangeBook::Tuning&) {};
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class AssignTest : public ::testing::TestWithParam<AssignCase> {};

// What a fourth, idle holder is given.
TEST_P(AssignTest, GivesTheIdleHolderTheRightWork) {
    RangeBook::Tuning t = tuning();
    GetParam().tune(t);
    RangeBook book(0, GetParam().file_kib * kKiB, t);
    GetParam().before(book);
    const auto work = book.assign(3, GetParam().at, GetParam().proven);
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->kind, GetParam().kind);
    EXPECT_EQ(work->bytes, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssignTest,
    ::testing::Values(
        AssignCase{"lowest_free_piece_first", 1000,
                   [](RangeBook& b) { run_three(b, {10 * kKiB, 10 * kKiB, 10 * kKiB}, 1); },
                   t0 + 1s, true, Kind::piece, range(300, 400)},
        AssignCase{"given_back_bytes_go_out_first", 1000,
                   [](RangeBook& b) {
                       run_three(b, {10 * kKiB, 10 * kKiB, 10 * kKiB}, 1);
                       b.release(1);  // its range failed after 10 KiB
                   },
                   t0 + 1s, true, Kind::piece, range(110, 200)},
        AssignCase{"a_new_connection_leaves_the_free_head_to_a_proven_one", 1000,
                   [](RangeBook& b) {
                       run_three(b, {10 * kKiB, 10 * kKiB, 10 * kKiB}, 1);
                       b.release(0);  // the head's range failed after 10 KiB
                   },
                   t0 + 1s, false, Kind::piece, range(300, 400)},
        AssignCase{"a_proven_connection_takes_the_free_head", 1000,
                   [](RangeBook& b) {
                       run_three(b, {10 * kKiB, 10 * kKiB, 10 * kKiB}, 1);
                       b.release(0);
                   },
                   t0 + 1s, true, Kind::piece, range(10, 100)},
        AssignCase{"no_answer_for_too_long_gets_a_copy", 1000,
                   [](RangeBook& b) {
                       b.assign(0, t0);
                       b.answered(0, t0);
                       b.assign(1, t0);  // never answers
                       b.deliver(0, 0, 50 * kKiB, t0 + 3s);
                   },
                   t0 + 3s, false, Kind::copy, range(100, 200)},
        AssignCase{"silent_range_anywhere_gets_a_copy_of_its_rest", 1000,
                   [](RangeBook& b) {
                       run_three(b, {20 * kKiB, 20 * kKiB, 20 * kKiB}, 1);
                       b.deliver(0, b.cursor_of(0), 20 * kKiB, t0 + 4s);
                       b.deliver(1, b.cursor_of(1), 20 * kKiB, t0 + 4s);
                   },
                   t0 + 4s, false, Kind::copy, range(220, 300)},
        // Holder 1 brings a tenth of its peers' speed: it keeps what it
        // brings while they fetch a piece (10 KiB), and the rest of its
        // range goes to the idle holder.
        AssignCase{"a_slow_range_gives_back_what_it_would_bring_last", 1000,
                   [](RangeBook& b) { run_three(b, {30 * kKiB, 3 * kKiB, 30 * kKiB}, 3); },
                   t0 + 3s, true, Kind::piece, range(119, 200)},
        AssignCase{"a_slow_range_at_the_head_gets_a_copy_of_what_it_kept", 1000,
                   [](RangeBook& b) { run_three(b, {3 * kKiB, 30 * kKiB, 30 * kKiB}, 3); },
                   t0 + 3s, true, Kind::copy, range(9, 19)},
        AssignCase{"a_slow_range_within_reach_of_the_head_gets_a_copy", 1000,
                   [](RangeBook& b) { run_three(b, {30 * kKiB, 3 * kKiB, 30 * kKiB}, 3); }, t0 + 3s, true,
                   Kind::copy, range(109, 119), [](RangeBook::Tuning& t) { t.reach = 200 * kKiB; }},
        AssignCase{"a_new_connection_does_not_copy_a_range_that_is_only_slow", 1000,
                   [](RangeBook& b) { run_three(b, {3 * kKiB, 30 * kKiB, 30 * kKiB}, 3); },
                   t0 + 3s, false, Kind::piece, range(19, 100)},
        // Nothing free: the largest running range is split where its holder
        // and the new one would end together, half between equals.
        AssignCase{"no_free_bytes_steals_half_from_an_equal", 300,
                   [](RangeBook& b) { run_three(b, {30 * kKiB, 30 * kKiB, 30 * kKiB}, 1); },
                   t0 + 1s, true, Kind::steal, range(65, 100)},
        AssignCase{"no_free_bytes_steals_more_from_a_slower_holder", 300,
                   [](RangeBook& b) { run_three(b, {25 * kKiB, 50 * kKiB, 40 * kKiB}, 1); },
                   t0 + 1s, true, Kind::steal, range(50, 100)},
        // The last ranges, too small to split: a proven holder copies the
        // one a slow holder would end last, after half the usual wait.
        AssignCase{"the_last_small_range_of_a_slow_holder_is_copied", 250,
                   [](RangeBook& b) {
                       for (int h = 0; h < 3; ++h) {
                           b.assign(h, t0);
                           b.answered(h, t0);
                       }
                       b.deliver(0, 0, 20 * kKiB, t0 + 500ms);
                       b.deliver(1, 100 * kKiB, 20 * kKiB, t0 + 500ms);
                       b.deliver(2, 200 * kKiB, kKiB, t0 + 500ms);
                   },
                   t0 + 500ms, true, Kind::copy, range(201, 250), [](RangeBook::Tuning& t) { t.min_steal = 60 * kKiB; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeBook, NothingIsCopiedOrCutBeforeItCanBeJudged) {
    RangeBook book(0, 300 * kKiB, tuning());
    run_three(book, {30 * kKiB, 1 * kKiB, 30 * kKiB}, 0);
    book.deliver(0, 0, 15 * kKiB, t0 + 500ms);
    book.deliver(1, 100 * kKiB, 512, t0 + 500ms);
    book.deliver(2, 200 * kKiB, 15 * kKiB, t0 + 500ms);
    EXPECT_EQ(book.laggard(t0 + 500ms), -1);
    book.cut_slow_ranges(t0 + 500ms);
    EXPECT_TRUE(book.take_found_slow().empty());
    EXPECT_FALSE(book.has_free());
}

// Each holder found slow is named once, and its range is cut once.
TEST(RangeBook, ASlowHolderIsFoundOnceAndCutOnce) {
    RangeBook book(0, 1000 * kKiB, tuning());
    run_three(book, {30 * kKiB, 3 * kKiB, 30 * kKiB}, 3);
    book.cut_slow_ranges(t0 + 3s);
    EXPECT_THAT(book.take_found_slow(), ::testing::ElementsAre(1));
    EXPECT_EQ(book.range_of(1), range(109, 119));
    for (int h = 0; h < 3; ++h) book.deliver(h, book.cursor_of(h), h == 1 ? 3 * kKiB : 30 * kKiB, t0 + 4s);
    book.cut_slow_ranges(t0 + 4s);
    EXPECT_TRUE(book.take_found_slow().empty());
    EXPECT_EQ(book.range_of(1), range(112, 119));
    EXPECT_FALSE(book.extend(1, 150 * kKiB)) << "a range cut back reads no further";
}

// Speed is that of the last half of the time judged: a new connection that
// started slowly (TCP's slow start on a long round trip) and now keeps up is
// not slow; one that is slow now is, however fast it began.
TEST(RangeBook, TheSpeedJudgedIsTheLatest) {
    struct Case {
        const char* name;
        std::int64_t first_half, second_half;  // per 250 ms, holder 1
        bool slow;
    };
    const Case cases[] = {
        {"slow_start_then_as_fast_as_the_others", 1 * kKiB, 10 * kKiB, false},
        {"fast_start_then_slow", 10 * kKiB, 1 * kKiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeBook book(0, 1000 * kKiB, tuning());
        run_three(book, {0, 0, 0}, 0);
        for (int quarter = 1; quarter <= 4; ++quarter) {
            const auto at = t0 + quarter * 250ms;
            book.deliver(0, book.cursor_of(0), 10 * kKiB, at);
            book.deliver(1, book.cursor_of(1), quarter <= 2 ? c.first_half : c.second_half, at);
            book.deliver(2, book.cursor_of(2), 10 * kKiB, at);
        }
        book.cut_slow_ranges(t0 + 1s);
        EXPECT_EQ(book.take_found_slow().size(), c.slow ? 1u : 0u);
    }
}

// A holder we hold back is not judged meanwhile: not silent, and neither
// the time it waits nor what waited in its connection (arriving at once when
// it goes on) says anything of its speed.
TEST(RangeBook, AHolderWeHoldBackIsNotJudgedMeanwhile) {
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "paused" : "not paused");
        RangeBook book(0, 1000 * kKiB, tuning());
        run_three(book, {30 * kKiB, 30 * kKiB, 30 * kKiB}, 2);
        if (paused) book.set_paused(2, true, t0 + 2s);
        for (auto at = t0 + 2500ms; at <= t0 + 4500ms; at += 500ms) {
            book.deliver(0, book.cursor_of(0), 15 * kKiB, at);
            book.deliver(1, book.cursor_of(1), 15 * kKiB, at);
        }
        EXPECT_EQ(book.laggard(t0 + 4500ms), paused ? -1 : 2);
    }
    RangeBook book(0, 1000 * kKiB, tuning());
    run_three(book, {0, 0, 0}, 0);
    book.deliver(2, 200 * kKiB, 15 * kKiB, t0 + 500ms);
    book.set_paused(2, true, t0 + 500ms);
    book.set_paused(2, false, t0 + 5s);
    book.deliver(2, book.cursor_of(2), 60 * kKiB, t0 + 5s + 10ms);  // what waited
    for (auto at = t0 + 500ms; at <= t0 + 6s; at += 500ms) {
        book.deliver(0, book.cursor_of(0), 15 * kKiB, at);
        book.deliver(1, book.cursor_of(1), 15 * kKiB, at);
        if (at > t0 + 5s) book.deliver(2, book.cursor_of(2), 15 * kKiB, at);
    }
    book.cut_slow_ranges(t0 + 6s);
    EXPECT_TRUE(book.take_found_slow().empty()) << "all three bring 30 KiB/s";
}

// A copy at the head that turns out slow itself gets another; three holders
// at most. Whichever reaches the end first wins and the others are dropped.
TEST(RangeBook, ASlowCopyAtTheHeadGetsAnotherAndTheFirstToFinishWins) {
    RangeBook book(0, 300 * kKiB, tuning());
    run_three(book, {3 * kKiB, 30 * kKiB, 30 * kKiB}, 3);
    const auto copy = book.assign(3, t0 + 3s);
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(copy->kind, Kind::copy);
    EXPECT_EQ(copy->bytes, range(9, 19));
    book.answered(3, t0 + 3s);
    EXPECT_EQ(book.laggard(t0 + 3s + 500ms), -1) << "the copy is not judged yet";
    book.deliver(3, 9 * kKiB, 1 * kKiB, t0 + 4s + 500ms);
    book.deliver(0, 9 * kKiB, 1 * kKiB, t0 + 4s + 500ms);
    const auto third = book.assign(4, t0 + 4s + 500ms);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->kind, Kind::copy);
    EXPECT_EQ(third->bytes, range(10, 19));
    book.answered(4, t0 + 4s + 500ms);
    EXPECT_EQ(book.laggard(t0 + 5s), -1) << "three holders at most";

    auto behind = book.deliver(0, 10 * kKiB, 1 * kKiB, t0 + 5s);
    EXPECT_EQ(behind.from, 10 * kKiB);
    EXPECT_EQ(behind.to, 11 * kKiB);
    auto last = book.deliver(4, 10 * kKiB, 9 * kKiB, t0 + 5s);
    EXPECT_EQ(last.from, 11 * kKiB) << "only what nobody brought yet is new";
    EXPECT_TRUE(last.range_done);
    EXPECT_THAT(last.drop, ::testing::UnorderedElementsAre(0, 3));
    EXPECT_FALSE(book.is_held(0));
    EXPECT_FALSE(book.is_held(3));
    EXPECT_FALSE(book.is_held(4));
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
