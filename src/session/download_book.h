#pragma once

#include <memory>
#include <string>

class ConfigManager;
class DownloadTask;

// The address a download is known by in the history: the one the user typed,
// or the task's own when none was kept.
std::string typed_address(const DownloadTask& task);

// The history and unfinished records of downloads, kept the same way by the
// window and by quorlin-dl, so a download started in one shows in the other's
// history and resumes from either. Any thread may call it: the store
// serialises every change.
class DownloadBook {
public:
    explicit DownloadBook(ConfigManager& config) : config_(config) {}

    // A worker begins a transfer.
    void started(const DownloadTask& task, const std::string& history_url);
    // The transfer (for an error: this attempt) ended with the task's
    // outcome: the history records it and the unfinished record goes.
    // `earlier_record_url` names an unfinished record that an earlier run
    // kept under another address.
    void ended(const DownloadTask& task, const std::string& history_url, const std::string& earlier_record_url = "");
    // The user paused (or the program is closing with the transfer running,
    // or waiting its turn).
    void paused(const DownloadTask& task, bool queued = false);
    void resumed(const DownloadTask& task);
    void stopped(const DownloadTask& task);
    // A download ended without a worker to report it (stopped while waiting
    // its turn, or restored and never resumed): the history records its
    // outcome and the unfinished record goes.
    void ended_here(const DownloadTask& task);
    // The row went: no unfinished record, and the history says "removed".
    void removed(const DownloadTask& task);

private:
    ConfigManager& config_;
};
