/*
 * Builds a file's identity from stat data, taken from an open descriptor or from a name, so that
 * the two can be compared. Both ways end in from_stat, which turns away anything but a regular
 * file.
 */
#include "common/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::optional<FileIdentity> from_stat(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(info.st_dev);
    id.inode = static_cast<std::uint64_t>(info.st_ino);
    id.size = static_cast<std::int64_t>(info.st_size);
    id.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return id;
}

}  // namespace

std::optional<FileIdentity> identity_of_fd(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return from_stat(info);
}

std::optional<FileIdentity> identity_at(const std::string& path) { return identity_at(AT_FDCWD, path); }

std::optional<FileIdentity> identity_at(int dir_fd, const std::string& name) {
    struct stat info {};
    // A symlink is reported as itself here, and from_stat then refuses it as no regular file.
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return from_stat(info);
}
