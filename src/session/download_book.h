#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/file_fingerprint.h"

class ConfigManager;
struct HistoryNote;
class DownloadTask;
struct HistoryRecord;
struct UnfinishedRecord;

// The address a download is known by in the history: the one the user typed,
// or the task's own when none was kept.
std::string typed_address(const DownloadTask& task);
// The same for an unfinished record.
std::string typed_address(const UnfinishedRecord& record);


// The history and unfinished records of downloads, each known by its file
// (folder and name) and carrying the address the user gave, so a download
// started in one front end shows in the other's history and resumes from
// either. `print` is the file as the program last wrote it, none when the
// program has not written what stands there. Any thread may call it: the
// store serialises every change.
class DownloadBook {
public:
    explicit DownloadBook(ConfigManager& config) : config_(config) {}

    // A worker begins a transfer on the file as `print` says the program
    // left it (none: nothing of the program's stands there yet).
    void started(const DownloadTask& task, const std::optional<FileFingerprint>& print);
    // The transfer ended with the task's outcome: the history records it
    // with the file as it was left, and the unfinished record goes. With
    // `gather`, the history's change is added there to be written later
    // with others (ConfigManager's list of notes).
    void ended(const DownloadTask& task, const std::optional<FileFingerprint>& print,
               std::vector<HistoryNote>* gather = nullptr);
    // The user paused (or the program is closing with the transfer running,
    // or waiting its turn).
    void paused(const DownloadTask& task, bool queued, const std::optional<FileFingerprint>& print, bool replacing);
    void resumed(const DownloadTask& task);
    void stopped(const DownloadTask& task);
    // The row went: no unfinished record, and the history says "removed".
    void removed(const DownloadTask& task);

private:
    ConfigManager& config_;
};
