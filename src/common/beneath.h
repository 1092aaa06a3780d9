#pragma once

#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "common/unique_fd.h"

// Files are written below the folder the user chose, and nothing placed
// inside that folder may redirect a write elsewhere: a symlinked sub-folder
// or a symlink standing where a download lands would otherwise let whoever
// can write into the folder make the program overwrite any file the user
// owns. So everything below the folder is reached from the folder's
// descriptor, one plain name at a time, and no symlink is ever followed
// there. The folder itself is the user's choice and may be a symlink.
//
// Relative paths are plain names joined by '/': no '.', '..', empty parts
// or leading '/'.

namespace quorlin {

// A path below the folder that cannot be used. what() is meant for the user.
class BeneathError : public std::runtime_error {
public:
    BeneathError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // The errno behind it: ELOOP for a symlink met, EXDEV for a path that
    // leads out of the folder, EINVAL for a malformed one.
    int code() const { return code_; }

private:
    int code_;
};

// The folder the user chose, created with its parents when missing, symlinks
// in its own path followed. Opened readable so it can be fsync'ed after a
// rename. Throws std::filesystem::filesystem_error when it cannot.
UniqueFd open_root_folder(const std::string& folder);

// Opens `relative` below `root_fd` as open(2) would with `flags` and `mode`
// (O_CLOEXEC always added), but refuses any symlink on the way, the last
// name included, and any way out of the folder.
UniqueFd open_beneath(int root_fd, const std::string& relative, int flags, mode_t mode = 0666);

// The folder `relative_dir` below the root ("" is the root itself), each
// missing part created; a symlink in its place is refused, not followed.
UniqueFd make_folders_beneath(int root_fd, const std::string& relative_dir);
// The same without creating anything: BeneathError with ENOENT when missing.
UniqueFd open_folder_beneath(int root_fd, const std::string& relative_dir);

// A file's place: the folder it is in, held open, and its own name there.
// Everything later done to the file (stat, open, rename, unlink) goes through
// `dir` and `name`, so a folder swapped for a symlink meanwhile changes nothing.
struct PlaceBeneath {
    UniqueFd dir;
    std::string name;
};
// The folder part of `relative` (made when `create`, else only opened) and
// the last name.
PlaceBeneath place_beneath(int root_fd, const std::string& relative, bool create);

// Whether this kernel gives openat2 to this process (old kernels lack it,
// some seccomp filters forbid it). Probed once.
bool kernel_has_openat2();
// Makes every call walk the path one name at a time as on a kernel without
// openat2, so tests cover both ways.
void force_component_walk_for_tests(bool force);

}  // namespace quorlin
