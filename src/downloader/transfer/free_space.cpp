#include "downloader/transfer/free_space.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sys/statvfs.h>

#include "common/display_format.h"
#include "downloader/download_outcome.h"

std::optional<std::int64_t> free_space_at(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail, not f_bfree: the blocks kept for root are not ours to use.
    const auto bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    return static_cast<std::int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

std::string space_shortfall(std::int64_t still_to_come, std::int64_t available) {
    if (still_to_come <= available) return "";
    return "磁盘空间不足: 还需 " + quorlin::format_size(still_to_come) + "，可用 " + quorlin::format_size(available);
}

void ensure_free_space(const std::string& filepath, std::int64_t still_to_come) {
    if (still_to_come <= 0) return;
    std::filesystem::path folder = std::filesystem::path(filepath).parent_path();
    if (folder.empty()) folder = ".";
    const auto available = free_space_at(folder.string());
    if (!available) return;
    const std::string reason = space_shortfall(still_to_come, *available);
    if (!reason.empty()) {
        throw DownloadError(DownloadFailure::disk_full, reason,
                            std::to_string(still_to_come) + " bytes to come, " + std::to_string(*available) +
                                " bytes free in " + folder.string());
    }
}
