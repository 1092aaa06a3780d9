#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// Replaces the file at `path` with `content` by writing a temporary file in
// the same folder and renaming it over the old one, so a crash or a full disk
// leaves either the old file or the new one, never a torn mix.
// Gives nullopt on success, else the failure's message.
std::optional<std::string> write_file_atomically(const std::string& path, std::string_view content);

// The whole file, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace quorlin
