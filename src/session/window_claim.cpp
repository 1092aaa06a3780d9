/*
 * Resolves the folder a settings file lives in and takes a non-blocking exclusive lock on a file
 * there, giving back the locked descriptor, an empty one, or nullopt.
 */
#include "session/window_claim.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>

namespace fs = std::filesystem;

std::string settings_folder(const std::string& settings_file) {
    std::error_code error;
    const fs::path folder = fs::absolute(settings_file, error).parent_path();
    return folder.lexically_normal().string();
}

std::optional<UniqueFd> claim_settings_folder(const std::string& settings_file) {
    const fs::path lock = fs::path(settings_folder(settings_file)) / "quorlin_downloader_window.lock";
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return UniqueFd{};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Only a lock held elsewhere refuses the window; any other failure returns an empty
        // descriptor, so callers must tell that apart from nullopt.
        if (errno == EWOULDBLOCK) return std::nullopt;
        return UniqueFd{};
    }
    return fd;
}
