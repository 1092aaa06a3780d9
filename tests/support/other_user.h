#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace quorlin::test {

// Permission checks that root skips (a folder without write permission) can
// only be met by an ordinary account. This runs `body` in a child process
// that has become the unprivileged user "nobody" when the tests run as root,
// and gives back the text `body` returned, or a line saying how the child
// failed.
std::string run_as_other_user(const std::function<std::string()>& body);

// Hands a path to the user `run_as_other_user` runs as (a no-op when the
// tests do not run as root, since the files are that user's already).
void give_to_other_user(const std::filesystem::path& path);

}  // namespace quorlin::test
