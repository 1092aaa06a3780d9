#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloader/download_task.h"

class ConfigManager;
class DownloadTask;
class EventLog;
class ProgressPrinter;
class QuorlinDownloader;
struct CliOptions;

// Downloads the addresses of one quorlin-dl run (given on the command line
// or in a -i list), -j at a time through the same queue as the window, each
// on a worker thread of its own that calls the engine's `download`. History,
// unfinished records and event log lines are the window's, so a download
// started here shows in the window's history and resumes from either.
//
// Threads: workers write their own Job's result fields and call the store,
// the event log and the printer (all safe from any thread); the main thread
// waits in `run` and is the only one that pauses tasks after an interrupt.
class DownloadRunner {
public:
    DownloadRunner(ConfigManager& config, QuorlinDownloader& engine, EventLog& events, ProgressPrinter& printer);
    ~DownloadRunner();
    DownloadRunner(const DownloadRunner&) = delete;
    DownloadRunner& operator=(const DownloadRunner&) = delete;

    // The exit status (cli/exit_status.h): 0 all completed, else the worst
    // failed file's (a list line that could not be used counts as 1), 2 for
    // bad input. After an interrupt it does not return: the process ends
    // with 128 + signal.
    int run(const CliOptions& options);

    // From the interrupt watcher's thread.
    void interrupt(int signal);

private:
    // One file asked for: from the command line or a list entry.
    struct Request {
        std::string address;
        std::string folder;  // "" = -o or the download folder
        std::string name;    // "" = from the address
        std::string sha256;  // "" = none required
    };
    struct Job {
        std::string address;  // as typed: history records carry it
        std::shared_ptr<DownloadTask> task;
        std::string earlier_record_url;  // an unfinished record from an earlier run
        bool started = false;
        bool finished = false;
        bool ok = false;
        std::string failure;
        int exit_status = 1;  // when not ok
    };

    // Reads -i into requests; false when the list cannot be read at all.
    bool _read_list(const CliOptions& options, std::vector<Request>& requests);
    int _create_jobs(const CliOptions& options);
    void _launch(Job& job, std::function<void(std::optional<TaskStatus>)> done);
    void _run_job(Job& job);
    void _print_summary() const;
    // Whether the job may go on with what stands at its path; when not, the
    // job has failed and the file is untouched.
    bool _settle_existing_file(Job& job);
    void _on_status(Job& job, const std::string& text);
    [[noreturn]] void _pause_all_and_exit(int signal);
    void _log(const std::string& message);

    // How a file under the name that is not the program's own is treated.
    bool overwrite_ = false;
    bool continue_existing_ = false;

    ConfigManager& config_;
    QuorlinDownloader& engine_;
    EventLog& events_;
    ProgressPrinter& printer_;

    std::vector<Job> jobs_;
    size_t bad_lines_ = 0;  // list lines that could not be used

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
    size_t finished_jobs_ = 0;
    int interrupt_signal_ = 0;
};
