/*
 * Compares the bytes a download still has to write with the room in its target folder, and throws
 * when they do not fit. The shorter ensure_free_space measures the folder and hands over to the
 * longer one, which decides.
 */
#include "downloader/transfer/free_space.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "common/display_format.h"
#include "downloader/download_outcome.h"

std::optional<std::int64_t> free_space_at(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail, not f_bfree: the blocks kept for root are not ours to use.
    const auto bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    // Capped before the cast: a larger product would turn negative and look like no room at all.
    return static_cast<std::int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

std::string space_shortfall(std::int64_t still_to_come, std::int64_t available) {
    if (still_to_come <= available) return "";
    return "磁盘空间不足: 还需 " + quorlin::format_size(still_to_come) + "，可用 " + quorlin::format_size(available);
}

namespace {

std::string folder_of(const std::string& filepath) {
    const std::filesystem::path folder = std::filesystem::path(filepath).parent_path();
    // A bare name such as "a.bin" has an empty parent, which stands for the current directory.
    return folder.empty() ? "." : folder.string();
}

}  // namespace

void ensure_free_space(const std::string& filepath, std::int64_t still_to_come) {
    ensure_free_space(filepath, still_to_come, free_space_at(folder_of(filepath)), 0);
}

void ensure_free_space(const std::string& filepath, std::int64_t still_to_come, std::optional<std::int64_t> available,
                       std::int64_t reserved) {
    if (still_to_come <= 0 || !available) return;
    // With 100 bytes available and 30 reserved, 70 are left, so 80 to come are refused and 70
    // still fit. Reserving 150 leaves 0, not -50, and a negative reservation counts as none.
    const std::int64_t left = std::max<std::int64_t>(0, *available - std::max<std::int64_t>(0, reserved));
    const std::string reason = space_shortfall(still_to_come, left);
    if (!reason.empty()) {
        throw DownloadError(DownloadFailure::disk_full, reason,
                            std::to_string(still_to_come) + " bytes to come, " + std::to_string(*available) +
                                " bytes free in " + folder_of(filepath) + ", " + std::to_string(reserved) +
                                " of them promised to other downloads");
    }
}

std::optional<std::uint64_t> device_of_folder(const std::string& filepath) {
    struct stat info {};
    // Looks at the folder, so the file itself need not exist yet.
    if (::stat(folder_of(filepath).c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_dev);
}
