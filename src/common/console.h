#pragma once

#include <string_view>

namespace quorlin {

// Writes one line to standard output in a single call, so lines printed by
// worker threads at the same moment never interleave mid-line.
void print_line(std::string_view line);

}  // namespace quorlin
