/*
 * Reads a file's metadata by path, following links and never opening the file.
 */
#include "common/file_fingerprint.h"

#include <filesystem>

#include <sys/stat.h>

std::optional<FileFingerprint> read_fingerprint(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    FileFingerprint print;
    print.size = static_cast<std::int64_t>(info.st_size);
    // Seconds and nanoseconds are joined into one count, so two writes within the same second can
    // still differ.
    print.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    print.inode = static_cast<std::uint64_t>(info.st_ino);
    return print;
}

std::int64_t size_on_disk(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}
