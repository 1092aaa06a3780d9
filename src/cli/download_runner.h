#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ConfigManager;
class DownloadTask;
class EventLog;
class ProgressPrinter;
class QuorlinDownloader;
struct CliOptions;

// Downloads the addresses of one quorlin-dl run, -j at a time, each on a
// worker thread of its own that calls the engine's `download`. History,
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
    // failed file's, 2 for bad input. After an interrupt it does not return:
    // the process ends with 128 + signal.
    int run(const CliOptions& options);

    // From the interrupt watcher's thread.
    void interrupt(int signal);

private:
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

    int _create_jobs(const CliOptions& options);
    void _worker();
    void _run_job(Job& job);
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

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_job_ = 0;
    size_t finished_jobs_ = 0;
    int interrupt_signal_ = 0;
};
