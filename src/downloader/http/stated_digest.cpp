#include "downloader/http/stated_digest.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <openssl/evp.h>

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

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with or without its padding; nullopt for anything else.
std::optional<std::string> base64_decode(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    // EVP_DecodeBlock skips blanks at either end and reads an '=' anywhere as
    // zero bits, so only the bare alphabet is handed to it.
    if (text.size() % 4 == 1 || !std::all_of(text.begin(), text.end(), is_base64_char)) return std::nullopt;
    const size_t padding = (4 - text.size() % 4) % 4;
    text.append(padding, '=');
    std::string out(text.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) return std::nullopt;
    // The size counts the bytes the padding stands for as zeros.
    out.resize(static_cast<size_t>(size) - padding);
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
