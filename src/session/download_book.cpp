#include "session/download_book.h"

#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "downloader/download_outcome.h"
#include "downloader/download_task.h"
#include "downloader/failure_reason.h"

std::string typed_address(const DownloadTask& task) {
    std::string typed = task.original_url();
    return typed.empty() ? task.url() : typed;
}

std::string typed_address(const UnfinishedRecord& record) {
    return record.original_url.empty() ? record.url : record.original_url;
}

void DownloadBook::started(const DownloadTask& task, const std::optional<FileFingerprint>& print) {
    // Taken once, so the ETag and the modification time stored below come from the same reading.
    const Validator validator = task.validator();
    config_.add_download_history(typed_address(task), task.filename, "downloading", record_folder(task.save_path),
                                 FileFacts{print, validator.etag, validator.last_modified});
}

void DownloadBook::ended(const DownloadTask& task, const std::optional<FileFingerprint>& print,
                         std::vector<HistoryNote>* gather) {
    const Validator validator = task.validator();
    HistoryNote note{typed_address(task), task.filename, history_status(task.outcome()), record_folder(task.save_path),
                     FileFacts{print, validator.etag, validator.last_modified}};
    if (gather) {
        gather->push_back(std::move(note));
    } else {
        config_.add_download_history({note});
    }
    config_.remove_unfinished_download(record_folder(task.save_path), task.filename);
}

// With `queued` true the history is left alone and only the unfinished record is written, carrying
// the flag that puts the download back in line at the next start.
void DownloadBook::paused(const DownloadTask& task, bool queued, const std::optional<FileFingerprint>& print,
                          bool replacing) {
    // The history says what the row says.
    if (!queued) config_.add_download_history(typed_address(task), task.filename, "paused", record_folder(task.save_path));
    const Validator validator = task.validator();
    config_.add_unfinished_download(task.url(), task.filename, record_folder(task.save_path), "paused",
                                    typed_address(task), task.expected_sha256(), task.total_size, validator.etag,
                                    validator.last_modified, queued, print, replacing);
}

void DownloadBook::resumed(const DownloadTask& task) {
    // Only the status changes: the record stays while the transfer runs, so a run cut off by a
    // crash is still found at the next start.
    config_.update_unfinished_download_status(record_folder(task.save_path), task.filename, "downloading");
}

void DownloadBook::stopped(const DownloadTask& task) {
    // The history is left to ended(), which follows once the stop has an outcome and repeats this
    // removal.
    config_.remove_unfinished_download(record_folder(task.save_path), task.filename);
}

void DownloadBook::removed(const DownloadTask& task) {
    config_.remove_unfinished_download(record_folder(task.save_path), task.filename);
    config_.add_download_history(typed_address(task), task.filename, "removed", record_folder(task.save_path));
}
