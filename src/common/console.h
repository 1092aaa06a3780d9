#pragma once

#include <functional>
#include <string_view>

namespace quorlin {

// Writes one line to standard output in a single call, so lines printed by
// worker threads at the same moment never interleave mid-line.
void print_line(std::string_view line);

// Sends every later print_line to `sink` instead (an empty one restores
// standard output). A front end that redraws lines on a terminal sets it
// once, before any thread starts, so the stores' and the engine's lines do
// not land in the middle of what it draws.
void set_line_sink(std::function<void(std::string_view)> sink);

}  // namespace quorlin
