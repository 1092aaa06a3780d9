#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Room for a download is checked once its size is known, before a byte is
// written: a large file that cannot fit fails at once instead of near its
// end, and the partial file stays as it was. Nothing is reserved on disk (the
// partial file stays an exact prefix of the file), so this is a check, not a
// promise; within one process the engine also subtracts what its other
// running downloads still have to write (SpaceBook).

// Bytes an ordinary user may still write on the file system that holds
// `folder`; nullopt when the system does not say.
std::optional<std::int64_t> free_space_at(const std::string& folder);

// The reason to refuse `still_to_come` bytes where `available` are free, in
// the download list's size format; empty when they fit.
std::string space_shortfall(std::int64_t still_to_come, std::int64_t available);

// Throws DownloadError(DownloadFailure::disk_full, ...) when the file system
// of `filepath` has less room than `still_to_come` bytes.
void ensure_free_space(const std::string& filepath, std::int64_t still_to_come);
// The same with the room measured by the caller (nullopt: unknown, never
// refused) and `reserved` bytes of it promised to other running downloads.
void ensure_free_space(const std::string& filepath, std::int64_t still_to_come, std::optional<std::int64_t> available,
                       std::int64_t reserved);

// The device of the file system that holds `filepath`'s folder; nullopt when
// the folder cannot be looked at.
std::optional<std::uint64_t> device_of_folder(const std::string& filepath);
