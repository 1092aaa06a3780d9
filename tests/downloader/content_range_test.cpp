/*
 * Checks the two pure steps that decide what becomes of a server's answer: parse_content_range
 * turns a Content-Range value into numbers, and check_answer weighs status, length and range
 * against what was asked. Both are driven by tables and need no server or file. The verdict says
 * whether the body is written from the start, written at the resume point, not needed because the
 * file is complete, or refused with an error.
 */
#include "downloader/http/content_range.h"

#include <gtest/gtest.h>

#include "downloader/http/answer_check.h"

using quorlin::AnswerHead;
using quorlin::AnswerVerdict;
using quorlin::check_answer;
using quorlin::parse_content_range;
using quorlin::RangeRequest;

namespace {

// One header value and what it must parse to. A part given as "*" comes back as -1, and the
// numbers of an invalid row are not compared.
struct RangeText {
    const char* value;
    bool valid;
    std::int64_t first, last, total;
};

// GoogleTest finds PrintTo through the type's namespace, so it must stay beside RangeText. The
// quotes make blanks at the ends visible in a failure.
void PrintTo(const RangeText& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class ParseContentRange : public ::testing::TestWithParam<RangeText> {};

TEST_P(ParseContentRange, ReadsTheThreeFormsAndRefusesTheRest) {
    const RangeText& c = GetParam();
    const auto range = parse_content_range(c.value);
    // ASSERT rather than EXPECT: on a mismatch the test ends here and never reads through an empty
    // optional.
    ASSERT_EQ(range.has_value(), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(range->first, c.first);
    EXPECT_EQ(range->last, c.last);
    EXPECT_EQ(range->total, c.total);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseContentRange,
    ::testing::Values(RangeText{"bytes 0-99/100", true, 0, 99, 100},
                      RangeText{"bytes 100000-262266/262267", true, 100000, 262266, 262267},
                      RangeText{"  bytes 5-9/*  ", true, 5, 9, -1},
                      RangeText{"bytes */262267", true, -1, -1, 262267},
                      RangeText{"Bytes 0-9/10", true, 0, 9, 10},  // units compare without case
                      RangeText{"bytes 999999999999999998-999999999999999998/999999999999999999", true,
                                999999999999999998, 999999999999999998, 999999999999999999},
                      RangeText{"bytes 0-0/1", true, 0, 0, 1},
                      RangeText{"", false, 0, 0, 0},
                      RangeText{"bytes", false, 0, 0, 0},
                      RangeText{"bytes=0-99/100", false, 0, 0, 0},
                      RangeText{"items 0-99/100", false, 0, 0, 0},
                      RangeText{"bytes 0-99", false, 0, 0, 0},
                      RangeText{"bytes */*", false, 0, 0, 0},
                      RangeText{"bytes 9-5/10", false, 0, 0, 0},
                      RangeText{"bytes 0-100/100", false, 0, 0, 0},  // past the end
                      RangeText{"bytes -5-9/10", false, 0, 0, 0},
                      RangeText{"bytes 0-9/-10", false, 0, 0, 0},
                      RangeText{"bytes 0x0-9/10", false, 0, 0, 0},
                      RangeText{"bytes 0-9/10/11", false, 0, 0, 0},
                      RangeText{"bytes 0-9999999999999999999/99999999999999999999", false, 0, 0, 0}));

using Use = AnswerVerdict::Use;

// One request, the answer's head and the verdict expected. `first` and `total` count for accepted
// answers, `is_status_failure` for refused ones, so the other columns of a row are fillers.
struct AnswerCase {
    const char* name;
    RangeRequest request;
    long status;
    const char* content_length;  // nullptr: none
    const char* content_range;   // nullptr: none
    Use use;
    std::int64_t first;
    std::int64_t total;
    bool is_status_failure;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class CheckAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(CheckAnswer, LetsOnlyTheBytesAskedForReachTheFile) {
    const AnswerCase& c = GetParam();
    AnswerHead head;
    head.status = c.status;
    // A null column leaves the field as AnswerHead starts it, which is how a header that was not
    // sent looks.
    if (c.content_length) head.content_length = c.content_length;
    if (c.content_range) head.content_range = c.content_range;

    const AnswerVerdict verdict = check_answer(c.request, head);

    EXPECT_EQ(verdict.use, c.use);
    if (c.use == Use::refuse) {
        EXPECT_FALSE(verdict.error.empty());
        // Tells a refusal for the status itself, such as 404, from one for a 200 or 206 whose
        // headers do not fit.
        EXPECT_EQ(verdict.is_status_failure, c.is_status_failure);
    } else {
        EXPECT_EQ(verdict.first, c.first);
        EXPECT_EQ(verdict.total, c.total);
    }
}

// The fields are the first byte, the last byte with -1 for an open end, and the total known so far
// with 0 for unknown.
constexpr RangeRequest kWhole{0, -1, 0};
constexpr RangeRequest kFrom100{100, -1, 0};
constexpr RangeRequest kFrom100Of1000{100, -1, 1000};
constexpr RangeRequest kSegment{100, 199, 1000};  // a closed range, as a ranged connection asks

INSTANTIATE_TEST_SUITE_P(
    Answers, CheckAnswer,
    ::testing::Values(
        AnswerCase{"whole_file", kWhole, 200, "1000", nullptr, Use::write_from_start, 0, 1000, false},
        AnswerCase{"whole_file_without_length", kWhole, 200, nullptr, nullptr, Use::write_from_start, 0, 0, false},
        AnswerCase{"range_ignored", kFrom100, 200, "1000", nullptr, Use::write_from_start, 0, 1000, false},
        AnswerCase{"bad_length", kWhole, 200, "12ab", nullptr, Use::refuse, 0, 0, false},
        AnswerCase{"resumed", kFrom100, 206, "900", "bytes 100-999/1000", Use::write_at_first, 100, 1000, false},
        AnswerCase{"resumed_total_known", kFrom100Of1000, 206, "900", "bytes 100-999/1000", Use::write_at_first, 100,
                   1000, false},
        AnswerCase{"resumed_total_unknown", kFrom100Of1000, 206, nullptr, "bytes 100-999/*", Use::write_at_first, 100,
                   1000, false},
        AnswerCase{"resumed_shorter_than_asked", kFrom100, 206, "100", "bytes 100-199/1000", Use::write_at_first, 100,
                   1000, false},
        AnswerCase{"whole_file_as_206", kFrom100, 206, "1000", "bytes 0-999/1000", Use::write_from_start, 0, 1000,
                   false},
        AnswerCase{"whole_file_as_206_of_a_new_size", kFrom100Of1000, 206, nullptr, "bytes 0-1199/1200",
                   Use::write_from_start, 0, 1200, false},
        AnswerCase{"starts_before", kFrom100, 206, nullptr, "bytes 50-999/1000", Use::refuse, 0, 0, false},
        AnswerCase{"starts_after", kFrom100, 206, nullptr, "bytes 150-999/1000", Use::refuse, 0, 0, false},
        AnswerCase{"starts_at_zero_not_whole", kFrom100, 206, nullptr, "bytes 0-499/1000", Use::refuse, 0, 0, false},
        AnswerCase{"other_total", kFrom100Of1000, 206, nullptr, "bytes 100-1199/1200", Use::refuse, 0, 0, false},
        AnswerCase{"length_disagrees", kFrom100, 206, "5", "bytes 100-999/1000", Use::refuse, 0, 0, false},
        AnswerCase{"no_content_range", kFrom100, 206, "900", nullptr, Use::refuse, 0, 0, false},
        AnswerCase{"bad_content_range", kFrom100, 206, nullptr, "bytes 100-999", Use::refuse, 0, 0, false},
        AnswerCase{"unsatisfied_form_on_206", kFrom100, 206, nullptr, "bytes */1000", Use::refuse, 0, 0, false},
        AnswerCase{"segment", kSegment, 206, "100", "bytes 100-199/1000", Use::write_at_first, 100, 1000, false},
        AnswerCase{"segment_overrun", kSegment, 206, nullptr, "bytes 100-299/1000", Use::refuse, 0, 0, false},
        AnswerCase{"complete_already", kFrom100, 416, nullptr, "bytes */100", Use::already_complete, 100, 100,
                   false},
        AnswerCase{"complete_already_but_known_larger", kFrom100Of1000, 416, nullptr, "bytes */100", Use::refuse, 0,
                   0, true},
        AnswerCase{"range_past_the_end", kFrom100, 416, nullptr, "bytes */50", Use::refuse, 0, 0, true},
        AnswerCase{"not_found", kWhole, 404, "9", nullptr, Use::refuse, 0, 0, true},
        AnswerCase{"not_modified", kFrom100, 304, nullptr, nullptr, Use::refuse, 0, 0, true},
        AnswerCase{"no_content", kWhole, 204, "0", nullptr, Use::refuse, 0, 0, true},
        AnswerCase{"redirect_not_followed", kWhole, 302, "20", nullptr, Use::refuse, 0, 0, true},
        AnswerCase{"interim_status", kWhole, 100, nullptr, nullptr, Use::refuse, 0, 0, true}));

}  // namespace
