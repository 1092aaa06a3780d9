#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Which file a name stands for, as the kernel knows it: device and inode say
// which file, size and modification time whether it changed. What the
// program holds open is compared with what stands at its path by these.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    // The same file, whatever was written to it since.
    bool is_same_file(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

// Of an open file; nullopt when it is not a regular file or fstat fails.
std::optional<FileIdentity> identity_of_fd(int fd);
// Of what stands at `path`, without following a final symlink; nullopt when
// nothing or no regular file stands there.
std::optional<FileIdentity> identity_at(const std::string& path);
// Of `name` in the folder open as `dir_fd`, without following a symlink.
std::optional<FileIdentity> identity_at(int dir_fd, const std::string& name);
