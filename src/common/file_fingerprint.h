#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a file looked like when the program last wrote it: size, modification
// time and inode, as rsync's quick check and git's index use them. A record
// that names a path says nothing once someone else may have written there;
// only a fingerprint that still matches the file makes it the program's own.
struct FileFingerprint {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// The fingerprint of the regular file at `path` now; nullopt when there is
// none (or it is a folder, a link to nowhere, ...). Links are followed, as
// opening the file would.
std::optional<FileFingerprint> read_fingerprint(const std::string& path);

// The size of the file at `path`; 0 when there is none or it cannot be read.
std::int64_t size_on_disk(const std::string& path);
