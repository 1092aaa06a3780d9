#include "common/text.h"

#include <algorithm>
#include <cctype>

namespace quorlin {

std::string trim(const std::string& text) {
    constexpr const char* kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    // Empty or all-blank text ends here, so find_last_not_of below is sure to find a character.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

std::string shortened(const std::string& text, size_t keep) {
    if (text.size() <= 2 * keep + 3) return text;
    size_t head = keep, tail = text.size() - keep;
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    return text.substr(0, head) + "..." + text.substr(tail);
}

}  // namespace quorlin
