#include "downloader/transfer/task_files.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <stdio.h>
#include <unistd.h>

#include "downloader/download_outcome.h"
#include "downloader/download_task.h"

namespace {

UniqueFd open_folder(const std::string& folder) {
    // The download folder itself is the user's choice: a symlink there is followed.
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw quorlin::BeneathError(errno, "无法打开下载文件夹: " + folder);
    return fd;
}

// A symlink or a way out of the folder is a refusal of its own; any other
// failure carries its error code, which tells a read-only folder from a full
// disk as an ordinary open's would.
template <typename Work>
auto refusing_unsafe(const DownloadTask& task, Work&& work) {
    try {
        return work();
    } catch (const quorlin::BeneathError& e) {
        if (e.code() == ELOOP || e.code() == EXDEV) throw DownloadError(DownloadFailure::unsafe_path, e.what());
        throw std::filesystem::filesystem_error(e.what(), task.filepath, std::error_code(e.code(), std::generic_category()));
    }
}

}  // namespace

quorlin::PlaceBeneath task_place(const DownloadTask& task, bool create) {
    return refusing_unsafe(task, [&] {
        const UniqueFd root = open_folder(task.save_path);
        return quorlin::place_beneath(root.get(), task.filename, create);
    });
}

UniqueFd open_part_file(const DownloadTask& task, int flags, mode_t mode) {
    return refusing_unsafe(task, [&] {
        const UniqueFd root = open_folder(task.save_path);
        return quorlin::open_beneath(root.get(), task.filename + ".part", flags | O_NOFOLLOW, mode);
    });
}

namespace {

std::optional<FileIdentity> identity_in_place(const DownloadTask& task, const char* suffix) {
    try {
        const quorlin::PlaceBeneath place = task_place(task, false);
        return identity_at(place.dir.get(), place.name + suffix);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<FileIdentity> part_identity(const DownloadTask& task) { return identity_in_place(task, ".part"); }

std::optional<FileIdentity> final_identity(const DownloadTask& task) { return identity_in_place(task, ""); }

int rename_part_to_final(const DownloadTask& task, bool replace) {
    const quorlin::PlaceBeneath place = task_place(task, false);
    const std::string from = place.name + ".part";
    const int dir = place.dir.get();
    int code = 0;
    if (replace) {
        code = ::renameat(dir, from.c_str(), dir, place.name.c_str()) == 0 ? 0 : errno;
    } else if (::renameat2(dir, from.c_str(), dir, place.name.c_str(), RENAME_NOREPLACE) == 0) {
        code = 0;
    } else if (errno != EINVAL && errno != ENOSYS) {
        code = errno;
    } else if (::linkat(dir, from.c_str(), dir, place.name.c_str(), 0) == 0) {
        // A file system that cannot rename without replacing: a hard link
        // does the same.
        ::unlinkat(dir, from.c_str(), 0);
    } else {
        code = errno;
    }
    // The new name must survive a power cut as well as the data did.
    if (code == 0) ::fsync(dir);
    return code;
}

bool remove_part_file(const DownloadTask& task) {
    const quorlin::PlaceBeneath place = task_place(task, false);
    return ::unlinkat(place.dir.get(), (place.name + ".part").c_str(), 0) == 0;
}
