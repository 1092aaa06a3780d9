#include "common/json_text.h"

#include <cctype>

namespace quorlin {
namespace {

constexpr std::string_view kLargestDouble = "1.7976931348623157e308";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a JSON number starting at `pos`, or 0 when none starts there.
size_t number_length(std::string_view text, size_t pos) {
    size_t i = pos;
    if (i < text.size() && text[i] == '-') ++i;
    if (i >= text.size() || !is_digit(text[i])) return 0;
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
        i += 2;
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) ++j;
            i = j;
        }
    }
    return i - pos;
}

// Whether a well-formed JSON number is too large for a double. Decided from
// the decimal exponent of its first significant digit, so neither the locale
// nor a conversion is involved: beyond 10^308 the largest double
// (1.797...e308) is exceeded for certain below 10^309; the one decade
// between is settled by comparing digits.
bool overflows_double(std::string_view number) {
    size_t i = number[0] == '-' ? 1 : 0;
    std::string digits;  // significant digits, leading zeros dropped
    long long point_exponent = 0;  // position of the decimal point relative to `digits`
    bool after_point = false;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        if (number[i] == '.') {
            after_point = true;
            continue;
        }
        if (digits.empty() && number[i] == '0') {
            if (after_point) --point_exponent;
            continue;
        }
        if (digits.size() < 40) digits += number[i];
        if (!after_point) ++point_exponent;
    }
    if (digits.empty()) return false;  // zero
    long long exponent = 0;
    if (i < number.size()) {
        ++i;
        bool negative = false;
        if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
        for (; i < number.size(); ++i) {
            // Saturate: an exponent this long means overflow or underflow anyway.
            if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (number[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // The value is 0.DIGITS × 10^magnitude.
    const long long magnitude = point_exponent + exponent;
    if (magnitude > 309) return true;
    if (magnitude < 309) return false;
    return digits.compare(0, 17, "17976931348623157") > 0 ||
           (digits.size() > 17 && digits.compare(0, 17, "17976931348623157") == 0 &&
            digits.find_first_not_of('0', 17) != std::string::npos);
}

}  // namespace

std::optional<std::string> tame_json_text(std::string_view text, std::size_t max_depth) {
    std::string out;
    out.reserve(text.size());
    size_t depth = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // Copy the string through; only an escaped quote does not end it.
            size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, text.size());
            out.append(text.substr(i, j - i));
            i = j;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return std::nullopt;
            out += c;
            ++i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
            out += c;
            ++i;
        } else if (c == '-' || is_digit(c)) {
            const size_t length = std::max<size_t>(number_length(text, i), 1);
            const std::string_view number = text.substr(i, length);
            if (number_length(text, i) > 0 && overflows_double(number)) {
                if (c == '-') out += '-';
                out.append(kLargestDouble);
            } else {
                out.append(number);
            }
            i += length;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace quorlin
