#include "session/download_book.h"

#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "downloader/download_outcome.h"
#include "downloader/failure_reason.h"
#include "downloader/download_task.h"

std::string typed_address(const DownloadTask& task) {
    std::string typed = task.original_url();
    return typed.empty() ? task.url() : typed;
}

void DownloadBook::started(const DownloadTask& task, const std::string& history_url) {
    config_.add_download_history(history_url, task.filename, "downloading", record_folder(task.save_path));
}

void DownloadBook::ended(const DownloadTask& task, const std::string& history_url,
                         const std::string& earlier_record_url) {
    config_.add_download_history(history_url, task.filename, history_status(task.outcome()), record_folder(task.save_path));
    const std::string url = task.url();
    config_.remove_unfinished_download(url);
    // An earlier run's record may sit under another address (a mirror or a
    // resolved one); this file's transfer has ended either way.
    if (!earlier_record_url.empty() && earlier_record_url != url) config_.remove_unfinished_download(earlier_record_url);
}

void DownloadBook::paused(const DownloadTask& task, bool queued) {
    const Validator validator = task.validator();
    config_.add_unfinished_download(task.url(), task.filename, task.save_path, "paused", typed_address(task),
                                    task.expected_sha256(), task.total_size, validator.etag, validator.last_modified,
                                    queued);
}

void DownloadBook::resumed(const DownloadTask& task) {
    config_.update_unfinished_download_status(task.url(), "downloading");
}

void DownloadBook::stopped(const DownloadTask& task) { config_.remove_unfinished_download(task.url()); }

void DownloadBook::ended_here(const DownloadTask& task) {
    config_.remove_unfinished_download(task.url());
    config_.add_download_history(typed_address(task), task.filename, history_status(task.outcome()), record_folder(task.save_path));
}

void DownloadBook::removed(const DownloadTask& task) {
    config_.remove_unfinished_download(task.url());
    config_.add_download_history(typed_address(task), task.filename, "removed", record_folder(task.save_path));
}
