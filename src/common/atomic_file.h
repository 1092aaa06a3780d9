#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin {

// Replaces the file at `path` with `content` by writing a temporary file in
// the same folder and renaming it over the old one, so a crash or a full disk
// leaves either the old file or the new one, never a torn mix.
// A symbolic link is followed: its target gets the content, the link stays.
// A new file is created owner-only (0600); an existing one keeps its mode,
// except that `owner_only` drops any group and others bits, and `*narrowed`
// tells whether that happened.
// When the folder cannot hold a temporary file but the file itself may be
// written, the file is rewritten in place instead.
// Gives nullopt on success, else the failure's message.
std::optional<std::string> write_file_atomically(const std::string& path, std::string_view content,
                                                 bool owner_only = false, bool* narrowed = nullptr);

// The file a write to `path` lands on: symbolic links followed to their last
// target, which need not exist yet. Gives `path` itself when it is no link.
std::string resolve_links(const std::string& path);

// The whole file, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace quorlin
