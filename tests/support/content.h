#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorlin::test {

// Bytes that repeat nowhere (xorshift), so a piece written at the wrong place
// or twice shows in a comparison with the source.
inline std::string make_content(size_t size) {
    std::string content(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return content;
}

}  // namespace quorlin::test
