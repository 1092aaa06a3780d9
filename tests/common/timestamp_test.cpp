#include "common/timestamp.h"

#include <gtest/gtest.h>

using quorlin::LocalDateTime;
using quorlin::parse_timestamp;

namespace {

struct ParseCase {
    const char* text;
    bool ok;
    LocalDateTime expected;
    bool has_zone;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class ParseTimestamp : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTimestamp, ReadsOrRejects) {
    const ParseCase& c = GetParam();
    const auto parsed = parse_timestamp(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) return;
    EXPECT_EQ(parsed->time, c.expected) << c.text;
    EXPECT_EQ(parsed->has_zone, c.has_zone) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseTimestamp,
    ::testing::Values(
        ParseCase{"2026-12-15T13:36:13.123456", true, {2026, 12, 15, 13, 36, 13, 123456}, false},
        ParseCase{"2026-12-15T13:36:13", true, {2026, 12, 15, 13, 36, 13, 0}, false},
        ParseCase{"2026-12-15 13:36:13", true, {2026, 12, 15, 13, 36, 13, 0}, false},
        ParseCase{"2026-12-15", true, {2026, 12, 15, 0, 0, 0, 0}, false},
        ParseCase{"2026-12-15T13:36", true, {2026, 12, 15, 13, 36, 0, 0}, false},
        ParseCase{"2026-12-15T13", true, {2026, 12, 15, 13, 0, 0, 0}, false},
        ParseCase{"2026-12-15T13:36:13.5", true, {2026, 12, 15, 13, 36, 13, 500000}, false},
        ParseCase{"2026-12-15T13:36:13.1234567", true, {2026, 12, 15, 13, 36, 13, 123456}, false},
        ParseCase{"2024-02-29T00:00:00", true, {2024, 2, 29, 0, 0, 0, 0}, false},
        ParseCase{"2026-12-15T13:36:13Z", true, {2026, 12, 15, 13, 36, 13, 0}, true},
        ParseCase{"2026-12-15T13:36:13+08:00", true, {2026, 12, 15, 13, 36, 13, 0}, true},
        ParseCase{"2026-12-15T13:36:13.25-0530", true, {2026, 12, 15, 13, 36, 13, 250000}, true},
        ParseCase{"", false, {}, false},
        ParseCase{"昨天", false, {}, false},
        ParseCase{"yesterday", false, {}, false},
        ParseCase{"2026-13-01T00:00:00", false, {}, false},
        ParseCase{"2023-02-29", false, {}, false},
        ParseCase{"2026-12-15T24:00:00", false, {}, false},
        ParseCase{"2026-12-15T13:60", false, {}, false},
        ParseCase{"2026-12-15T13:36:13.", false, {}, false},
        ParseCase{"2026-12-15T13:36:13 ", false, {}, false},
        ParseCase{"2026-12-15X13:36:13", false, {}, false},
        ParseCase{"2026-12-15T13:36:13+8", false, {}, false},
        ParseCase{"26-12-15", false, {}, false}));

TEST(FormatTimestamp, LeavesOutAZeroFraction) {
    EXPECT_EQ(quorlin::format_timestamp({2026, 1, 2, 3, 4, 5, 0}), "2026-01-02T03:04:05");
    EXPECT_EQ(quorlin::format_timestamp({2026, 1, 2, 3, 4, 5, 7}), "2026-01-02T03:04:05.000007");
    EXPECT_EQ(quorlin::format_seconds({2026, 1, 2, 3, 4, 5, 7}), "2026-01-02 03:04:05");
    EXPECT_EQ(quorlin::format_minutes({2026, 1, 2, 3, 4, 5, 7}), "2026-01-02 03:04");
}

TEST(FormatTimestamp, RoundTripsThroughTheParser) {
    const LocalDateTime now = quorlin::local_now();
    const auto parsed = parse_timestamp(quorlin::format_timestamp(now));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->time, now);
}

TEST(DaysBefore, CountsCalendarDaysAcrossMonthAndYearEnds) {
    EXPECT_EQ(quorlin::days_before({2026, 3, 3, 10, 0, 0, 5}, 7), (LocalDateTime{2026, 2, 24, 10, 0, 0, 5}));
    EXPECT_EQ(quorlin::days_before({2024, 3, 6, 0, 0, 0, 0}, 7), (LocalDateTime{2024, 2, 28, 0, 0, 0, 0}));
    EXPECT_EQ(quorlin::days_before({2027, 1, 3, 23, 59, 59, 0}, 7), (LocalDateTime{2026, 12, 27, 23, 59, 59, 0}));
}

}  // namespace
