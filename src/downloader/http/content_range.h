#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlin {

// A whole number, blanks around it allowed; nullopt for anything else.
std::optional<std::int64_t> parse_whole_number(const std::string& text);

// A Content-Range value: "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or
// "bytes */TOTAL". Unknown parts are -1.
struct ContentRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1;
};
std::optional<ContentRange> parse_content_range(const std::string& value);

}  // namespace quorlin
