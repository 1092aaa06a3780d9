#pragma once

#include <string>
#include <string_view>

namespace quorlin {

// `text` with every control character (C0, DEL, and C1 in its UTF-8 form)
// replaced by "_". For names that reach the file system and the terminal:
// a name from an address must not clear the screen or hold a line break.
// With `keep_line_breaks`, "\n" stays (for whole lines of terminal output).
std::string without_control_chars(std::string_view text, bool keep_line_breaks = false);

}  // namespace quorlin
