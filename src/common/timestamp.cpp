/*
 * Formats local date-times as text and parses ISO 8601 style timestamps back. Parsing moves a
 * Reader over the text from left to right, each step consuming what it matched, and the first
 * mismatch gives nullopt. A zone is checked for form and noted in has_zone, but its offset is not
 * applied, so the time fields stay as written.
 */
#include "common/timestamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorlin {
namespace {

// A cursor over text it does not own, so the text must outlive it. A failed take or digits leaves
// the position where it was, which lets a caller try one alternative after another.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // The '\0' given at the end matches none of the characters callers ask take for, so take
    // cannot step past the text.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    bool digits(int count, int& out) {
        if (text_.size() - pos_ < static_cast<size_t>(count)) return false;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        // Set only once the full count of digits has matched; on failure the caller's value is
        // untouched.
        out = value;
        return true;
    }
    // One or more digits read as a fraction of a second, cut to microseconds.
    bool fraction(int& micro) {
        int value = 0;
        int scale = 100000;
        size_t count = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            // A lone 5 gives 5 * 100000 = 500000 microseconds. From the seventh digit on, scale is
            // 0, so further digits are consumed but add nothing.
            value += (peek() - '0') * scale;
            scale /= 10;
            ++pos_;
            ++count;
        }
        micro = value;
        return count > 0;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

bool is_valid_date(int y, int m, int d) {
    using namespace std::chrono;
    // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
    return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}

// [+-]HH[:MM[:SS[.f]]] or [+-]HHMM[SS], or Z.
bool read_zone(Reader& r) {
    if (r.take('Z') || r.take('z')) return r.at_end();
    if (!r.take('+') && !r.take('-')) return false;
    int h = 0, m = 0, s = 0, f = 0;
    if (!r.digits(2, h) || h > 23) return false;
    if (r.at_end()) return true;
    // The first separator settles the form for the rest: +05:30:15 and +053015 pass, while
    // +05:3015 and +0530:15 fail.
    const bool extended = r.take(':');
    if (!r.digits(2, m) || m > 59) return false;
    if (r.at_end()) return true;
    if (extended && !r.take(':')) return false;
    if (!r.digits(2, s) || s > 59) return false;
    if (r.take('.') && !r.fraction(f)) return false;
    return r.at_end();
}

}  // namespace

LocalDateTime local_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&secs, &tm);
    LocalDateTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    // The tm holds whole seconds only, so the fraction comes from the clock's own count. For a
    // time before 1970 the remainder is negative and is shifted into 0 to 999999.
    auto micro = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    if (micro < 0) micro += 1000000;
    t.microsecond = static_cast<int>(micro);
    return t;
}

std::string format_timestamp(const LocalDateTime& t) {
    char buf[64];
    // A zero fraction is left out altogether; otherwise it is padded to six digits, 5000 becoming
    // .005000. parse_timestamp reads both forms.
    if (t.microsecond != 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.microsecond);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    }
    return buf;
}

std::string now_timestamp() { return format_timestamp(local_now()); }

std::string format_seconds(const LocalDateTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

std::string format_minutes(const LocalDateTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    return buf;
}

std::optional<ParsedTimestamp> parse_timestamp(std::string_view text) {
    Reader r(text);
    ParsedTimestamp out;
    LocalDateTime& t = out.time;
    if (!r.digits(4, t.year) || !r.take('-') || !r.digits(2, t.month) || !r.take('-') || !r.digits(2, t.day))
        return std::nullopt;
    if (t.year < 1 || !is_valid_date(t.year, t.month, t.day)) return std::nullopt;
    if (r.at_end()) return out;

    if (!r.take('T') && !r.take('t') && !r.take(' ')) return std::nullopt;
    if (!r.digits(2, t.hour) || t.hour > 23) return std::nullopt;
    // Minutes and seconds may be left out, but a colon demands two digits after it: 10 and 10:30
    // pass, 10: fails. A fraction is accepted only after seconds.
    if (r.take(':')) {
        if (!r.digits(2, t.minute) || t.minute > 59) return std::nullopt;
        if (r.take(':')) {
            if (!r.digits(2, t.second) || t.second > 59) return std::nullopt;
            if ((r.take('.') || r.take(',')) && !r.fraction(t.microsecond)) return std::nullopt;
        }
    }
    if (r.at_end()) return out;
    if (!read_zone(r)) return std::nullopt;
    out.has_zone = true;
    return out;
}

LocalDateTime days_before(const LocalDateTime& t, int days) {
    using namespace std::chrono;
    const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
    // Subtracting on a plain day count carries over month and year ends: one day before 2024-03-01
    // is 2024-02-29. The time of day is kept from t.
    const year_month_day earlier{sys_days{ymd} - std::chrono::days{days}};
    LocalDateTime out = t;
    out.year = static_cast<int>(earlier.year());
    out.month = static_cast<int>(static_cast<unsigned>(earlier.month()));
    out.day = static_cast<int>(static_cast<unsigned>(earlier.day()));
    return out;
}

}  // namespace quorlin
