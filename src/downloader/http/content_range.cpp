/*
 * Turns header text into numbers, strictly: anything malformed gives nullopt instead of a partial
 * result. parse_content_range() splits the value at the slash and then at the dash, and hands each
 * number to parse_whole_number(), which check_answer() also uses for Content-Length.
 */
#include "downloader/http/content_range.h"
#include "common/text.h"

#include <cctype>

namespace quorlin {

std::optional<std::int64_t> parse_whole_number(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    const std::string digits = text.substr(first, last - first + 1);
    // Eighteen digits always fit in 64 bits, so stoll cannot throw for overflow. Signs are refused
    // as non-digits, so a result is never negative and -1 stays free to mean unknown.
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(digits);
}

namespace {


bool equals_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // The cast matters: tolower is undefined for negative char values, which bytes above 0x7f can
    // be.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

std::optional<ContentRange> parse_content_range(const std::string& value) {
    const std::string text = quorlin::trim(value);
    // Range units compare without regard to case.
    if (text.size() < 6 || !equals_ignoring_case(text.substr(0, 5), "bytes") || (text[5] != ' ' && text[5] != '\t'))
        return std::nullopt;
    const std::string rest = text.substr(6);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string range = quorlin::trim(rest.substr(0, slash));
    const std::string total = quorlin::trim(rest.substr(slash + 1));

    ContentRange out;
    if (total != "*") {
        const auto t = parse_whole_number(total);
        if (!t) return std::nullopt;
        out.total = *t;
    }
    if (range == "*") {
        if (out.total < 0) return std::nullopt;
        return out;
    }
    const auto dash = range.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const auto a = parse_whole_number(range.substr(0, dash));
    const auto b = parse_whole_number(range.substr(dash + 1));
    if (!a || !b || *b < *a) return std::nullopt;
    // Positions count from 0, so the last byte must lie below the total: 0-999/1000 passes,
    // 0-1000/1000 does not.
    if (out.total >= 0 && *b >= out.total) return std::nullopt;
    out.first = *a;
    out.last = *b;
    return out;
}

}  // namespace quorlin
