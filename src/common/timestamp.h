#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// A wall-clock date and time without a zone. Both stores write local time
// this way, so comparisons are plain field-by-field comparisons.
struct LocalDateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    auto operator<=>(const LocalDateTime&) const = default;
};

struct ParsedTimestamp {
    LocalDateTime time;
    // A zone designator ("Z", "+08:00") was present: such a time cannot be
    // compared with a local time, so callers treat it as incomparable.
    bool has_zone = false;
};

LocalDateTime local_now();

// "2026-12-15T13:36:13.123456", or without the fraction when it is zero.
std::string format_timestamp(const LocalDateTime& t);
std::string now_timestamp();

// "2026-12-15 13:36:13"
std::string format_seconds(const LocalDateTime& t);
// "2026-12-15 13:36"
std::string format_minutes(const LocalDateTime& t);

// Reads ISO 8601 extended form: a date alone, or a date and a time joined by
// "T" or a space; the time may stop after the hour or the minute, may carry a
// fraction of a second (any number of digits, cut to microseconds) and may end
// in a zone designator. Anything else gives nullopt.
std::optional<ParsedTimestamp> parse_timestamp(std::string_view text);

// The same wall-clock time `days` calendar days earlier.
LocalDateTime days_before(const LocalDateTime& t, int days);

}  // namespace quorlin
