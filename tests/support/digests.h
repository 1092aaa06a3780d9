/*
 * Computes SHA-256 through OpenSSL and writes bytes as lowercase hex or base64. raw_sha256 yields
 * the digest itself, which a caller passes on to hex or base64; sha256_hex chains the first two.
 */
#pragma once

#include <openssl/evp.h>
#include <string>

namespace quorlin::test {

// SHA-256 in the forms servers state it, computed apart from the code under test.
inline std::string raw_sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

inline std::string hex(const std::string& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    // Taken as unsigned, so a byte such as 0xff indexes digit 15 and not a negative position.
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

inline std::string base64(const std::string& bytes) {
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends. A
    // 32-byte digest needs 4 * 11 + 1 = 45, and the resize below cuts it to 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::string sha256_hex(const std::string& data) { return hex(raw_sha256(data)); }

}  // namespace quorlin::test
