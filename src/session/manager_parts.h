#pragma once

// What the owner's files share (download_manager.cpp and the manager_*.cpp
// beside it): the entry of one download, the ledger write that never fails
// a download, and small helpers over the disk and the ledger. Only those
// files include it.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_fingerprint.h"
#include "downloader/download_outcome.h"
#include "downloader/transfer/task_files.h"
#include "downloader/transfer/writer_lock.h"
#include "session/download_manager.h"
#include "session/file_ledger.h"
#include "session/model_folder.h"
#include "session/target_decision.h"

// What the manager knows of one download beside its task.
struct DownloadManager::Entry {
    std::shared_ptr<DownloadTask> task;
    Request request;
    // The request's address as it was read when the download was added.
    DownloadAddress address;
    bool model_folders = false;
    // Added by `add_later`: forgotten once it ended.
    bool forget_at_end = false;
    // One of a list longer than the history holds: its start is no history
    // record, and its end is written with others.
    bool brief_history = false;
};

template <typename Work>
void DownloadManager::write_ledger(Work&& work) const {
    try {
        work();
    } catch (const LedgerError& e) {
        log(e.what());
    }
}

namespace manager_parts {

namespace fs = std::filesystem;

// Another process (the window, or quorlin-dl) writes the file at `path`
// right now: its refusal ("文件正被另一个下载任务写入"). None when the file
// is free, missing or cannot be read (the run says more then).
inline std::optional<DownloadError> other_writer_of(const std::string& path) {
    try {
        const WriterLock probe(path, false);
    } catch (const DownloadError& e) {
        return e;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Ten steps of nice give the UI thread about nine times a worker's share of
// a saturated CPU, while workers still take all of an idle one.
constexpr int kWorkerNiceSteps = 10;

inline bool is_active(TaskStatus status) {
    return status == TaskStatus::pending || status == TaskStatus::downloading || status == TaskStatus::paused;
}

inline bool exists_at(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Moves a file under the final name to the .part name beside it (a partial
// file of an earlier version, or one the user says to continue), never over
// anything; the reason, in Chinese, when it cannot.
inline std::string move_to_part(const std::string& path) {
    const std::string part = path + ".part";
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, part.c_str(), RENAME_NOREPLACE) == 0) return "";
    return "无法把 " + path + " 改名为 " + fs::path(part).filename().string() + " 以继续下载: " + std::strerror(errno);
}

// How far the ledger trusts the .part file of `path`: a resume cuts it back
// to this; -1 when the ledger has no say (nothing recorded).
inline std::int64_t checkpoint_of(const FileLedger& ledger, const std::string& path) {
    try {
        const auto row = ledger.find(path);
        if (!row || !is_partial_state(row->state)) return -1;
        return row->checkpoint;
    } catch (const LedgerError&) {
        return -1;
    }
}

// `folder` and its parents up to the first that exists, deepest first.
inline std::vector<std::string> missing_folders(const fs::path& folder) {
    std::vector<std::string> missing;
    for (fs::path at = folder; !at.empty() && !exists_at(at.string()); at = at.parent_path()) {
        missing.push_back(at.string());
        if (at == at.parent_path()) break;
    }
    return missing;
}

inline std::optional<FileFingerprint> fingerprint_of(const std::optional<FileIdentity>& identity) {
    if (!identity) return std::nullopt;
    return FileFingerprint{identity->size, identity->mtime_ns, identity->inode};
}

// Where the next run of a task starts: its own partial file, or nothing (a
// file set aside after a failed check, or one that is not the task's). A
// retry shows this at once rather than the last run's count.
inline std::int64_t resume_point(const DownloadTask& task) {
    if (!task.may_resume()) return 0;
    const std::int64_t size = size_on_disk(task.write_path());
    return task.resume_limit() >= 0 ? std::min(size, task.resume_limit()) : size;
}

}  // namespace manager_parts
