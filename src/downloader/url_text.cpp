#include "downloader/url_text.h"

namespace quorlin {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is not one.
size_t utf8_sequence_length(const std::string& s, size_t pos) {
    // `pos` must be inside the string, because the lead byte is read before any length check.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        // The second byte's range narrows for some leads: E0 and F0 exclude overlong forms, and F4
        // stops at U+10FFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is rejected before its later bytes are read.
    if (pos + len > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return len;
}

}  // namespace

std::string last_path_segment(const std::string& url) {
    std::string rest = url.substr(0, url.find('#'));
    rest = rest.substr(0, rest.find('?'));
    size_t path_start = 0;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string::npos) {
        path_start = rest.find('/', scheme_end + 3);
    } else if (rest.rfind("//", 0) == 0) {
        path_start = rest.find('/', 2);
    }
    if (path_start == std::string::npos) return "";
    const std::string path = rest.substr(path_start);
    std::string segment = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return segment.substr(0, segment.find(';'));
}

std::string percent_decode_utf8(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A malformed or truncated escape stays as text. Decoding happens once: "%2541" gives
        // "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t len = utf8_sequence_length(bytes, i);
        // Each bad byte is replaced singly and scanning resumes at the next, so "%FFa" keeps its
        // "a". NUL is valid UTF-8 but is replaced too.
        if (len == 0 || bytes[i] == '\0') {
            out += kReplacement;
            ++i;
        } else {
            out.append(bytes, i, len);
            i += len;
        }
    }
    return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position, so the loop would never finish.
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skips the inserted text, so replacing "a" with "aa" ends.
        pos += to.size();
    }
    return text;
}

std::vector<std::string> split_on(const std::string& text, char by) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(by, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string raw_path(const std::string& address) {
    const std::string rest = address.substr(0, address.find_first_of("?#"));
    const auto scheme = rest.find("://");
    const size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto slash = rest.find('/', host_start);
    return slash == std::string::npos ? "" : rest.substr(slash + 1);
}

}  // namespace quorlin
