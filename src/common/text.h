#pragma once

#include <string>

namespace quorlin {

// Without leading and trailing ASCII white space.
std::string trim(const std::string& text);
// ASCII letters in lower case; other bytes (UTF-8 included) unchanged.
std::string lower(std::string text);

}  // namespace quorlin
