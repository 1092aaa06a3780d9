#pragma once

#include <string>

// Whether this system can hold a file at `path` (absolute, as the owner knows
// a download by it) together with the "{name}.part" it is written as first:
// the whole path within PATH_MAX, each name within NAME_MAX. A path that
// cannot be held fails its own download only, before anything of it is made;
// the reason is in Chinese, "" when it can be held. (A file system with
// smaller limits still refuses at the first write, and the download fails
// there, alone, all the same.)
std::string unholdable_path_reason(const std::string& path);
