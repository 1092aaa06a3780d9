#pragma once

#include <optional>
#include <string>

namespace quorlin {

// Keeps a file that could not be read beside itself, as
// "NAME.bad-YYYYMMDD-HHMMSS" (owner-only, since a settings file may hold a
// proxy password), before a save replaces it with defaults. Only the newest
// few such copies of one file are kept, so a file that stays broken does not
// fill the folder. Gives the copy's path, or the failure's message in `error`.
std::optional<std::string> keep_unreadable_copy(const std::string& path, std::string& error);

}  // namespace quorlin
