/*
 * Finds the SHA-256 that servers state for a file in their answer headers. stated_sha256() picks
 * the answers worth asking and tries the header kinds in turn; a parser for each kind reduces its
 * value to 64 lower-case hex digits. An empty string means "nothing usable" throughout, so a
 * malformed field simply lets the search go on to the next source.
 */
#include "downloader/http/stated_digest.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace quorlin {
namespace {

using quorlin::trim;
using quorlin::lower;



// Gives at least one part, even for empty text, so callers may take front(). Empty parts are kept:
// "a,,b" gives three.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(trim(text.substr(start, end - start)));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with or without its padding; nullopt for anything else.
std::optional<std::string> base64_decode(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    // One character left over carries 6 bits, too few for a byte, so no valid encoding has this
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        // Each character adds 6 bits and a byte leaves once 8 are there: after two characters
        // count is 12, the top 8 go out and 4 stay. Older bits may overflow off the top of the
        // unsigned value, since the mask picks only the current byte.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

std::string hex_of_sha256_bytes(const std::optional<std::string>& bytes) {
    // Text that failed to decode and a digest of another length both end here as "".
    if (!bytes || bytes->size() != 32) return "";
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : *bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The last value wins when a field is repeated. The comparison is exact, so the name must be given
// in lower case, as AnswerHeaders stores it.
std::string field(const AnswerHeaders& answer, const std::string& name) {
    std::string value;
    for (const auto& [n, v] : answer.fields)
        if (n == name) value = v;
    return value;
}

}  // namespace

std::string sha256_from_repr_digest(const std::string& value) {
    for (const std::string& member : split(value, ',')) {
        // The first '=' ends the name; later ones are base64 padding.
        const auto equals = member.find('=');
        if (equals == std::string::npos || trim(member.substr(0, equals)) != "sha-256") continue;
        // Parameters after ';' say nothing about the bytes.
        const std::string item = trim(split(member.substr(equals + 1), ';').front());
        // The size check keeps a lone ":" from counting as both delimiters, which would make
        // size() - 2 below wrap around.
        if (item.size() < 2 || item.front() != ':' || item.back() != ':') return "";
        return hex_of_sha256_bytes(base64_decode(item.substr(1, item.size() - 2)));
    }
    return "";
}

std::string sha256_from_digest(const std::string& value) {
    for (const std::string& member : split(value, ',')) {
        const auto equals = member.find('=');
        if (equals == std::string::npos || lower(trim(member.substr(0, equals))) != "sha-256") continue;
        return hex_of_sha256_bytes(base64_decode(trim(member.substr(equals + 1))));
    }
    return "";
}

std::string sha256_from_hex(const std::string& value) {
    const std::string text = trim(value);
    return is_sha256_hex(text) ? lower(text) : "";
}

std::string sha256_from_etag(const std::string& value) {
    const std::string text = trim(value);
    // 64 digits and two quotes make 66. A weak tag starts with W/ and so fails here.
    if (text.size() != 66 || text.front() != '"' || text.back() != '"') return "";
    return sha256_from_hex(text.substr(1, 64));
}

std::string stated_sha256(const AnswerHeaders& final_answer, const std::vector<AnswerHeaders>& redirects,
                          const std::string& hub_host) {
    // The final answer goes in first, whatever its host, so each loop below asks it before the
    // hub's redirects.
    std::vector<const AnswerHeaders*> answers{&final_answer};
    for (const auto& answer : redirects)
        if (lower(answer.host) == lower(hub_host)) answers.push_back(&answer);

    for (const AnswerHeaders* answer : answers) {
        if (auto digest = sha256_from_repr_digest(field(*answer, "repr-digest")); !digest.empty()) return digest;
        if (auto digest = sha256_from_digest(field(*answer, "digest")); !digest.empty()) return digest;
    }
    for (const AnswerHeaders* answer : answers) {
        if (auto digest = sha256_from_hex(field(*answer, "x-checksum-sha256")); !digest.empty()) return digest;
    }
    for (const AnswerHeaders* answer : answers) {
        // Needed for the final answer, the only one that entered the list without a host check.
        if (lower(answer->host) != lower(hub_host)) continue;
        if (auto digest = sha256_from_etag(field(*answer, "etag")); !digest.empty()) return digest;
    }
    return "";
}

}  // namespace quorlin
