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

// Files of the build (the program, the test certificate) that user must
// read or start. A build below a folder only its owner may enter (a clone
// in a `mktemp -d` folder) is out of that user's reach, so when the tests
// run as root each file is copied into a folder that everyone may enter,
// removed again with this object. Otherwise the files are used in place.
class FilesForOtherUser {
public:
    FilesForOtherUser();
    ~FilesForOtherUser();
    FilesForOtherUser(const FilesForOtherUser&) = delete;
    FilesForOtherUser& operator=(const FilesForOtherUser&) = delete;

    // The path that user can reach for `file`.
    std::filesystem::path reachable(const std::filesystem::path& file);

private:
    std::filesystem::path folder_;  // empty: nothing is copied
};

}  // namespace quorlin::test
