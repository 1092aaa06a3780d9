#pragma once

#include <string>

namespace quorlin {

// Without leading and trailing ASCII white space.
std::string trim(const std::string& text);
// ASCII letters in lower case; other bytes (UTF-8 included) unchanged.
std::string lower(std::string text);
// A name too long to read on one line, as its first and last `keep` bytes
// with "..." between (never cut inside a UTF-8 character); shorter ones as
// they are.
std::string shortened(const std::string& text, size_t keep = 40);

}  // namespace quorlin
