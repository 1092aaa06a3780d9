#pragma once

#include <array>
#include <atomic>
#include <string_view>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/exit_status.h"
#include "cli/json_events.h"
#include "downloader/download_task.h"
#include "downloader/http/transfer_options.h"
#include "downloader/model_address.h"
#include "session/download_manager.h"
#include "session/model_plan.h"

class ConfigManager;
class DownloadTask;
class EventLog;
class ProgressPrinter;
class QuorlinDownloader;
struct CliOptions;

// Downloads the addresses of one quorlin-dl run (given on the command line,
// in a -i list, or the files of a model), -j at a time, through the same download manager as the
// window: what stands at a target, the records and the queue are its; this
// maps its results to lines and the exit status.
//
// Threads: the manager's workers report ends, which fill in the Job under
// the runner's lock; the main thread waits in `run` and is the only one that
// pauses tasks after an interrupt.
class DownloadRunner {
public:
    // Beyond this many files a run is a long one: its interrupted summary
    // and its event log say per file only what went wrong.
    static constexpr size_t kLongRun = 200;
    // A long run's event log has one line per this many files ended.
    static constexpr size_t kSumUpEvery = 100;
    // `transfer` carries the requests outside a download (a model's file
    // listing) as the engine's carry its transfers.
    DownloadRunner(ConfigManager& config, QuorlinDownloader& engine, EventLog& events, ProgressPrinter& printer,
                   TransferOptions transfer = {});
    ~DownloadRunner();
    DownloadRunner(const DownloadRunner&) = delete;
    DownloadRunner& operator=(const DownloadRunner&) = delete;

    // The exit status (cli/exit_status.h): 0 all completed, else the worst
    // failed file's (a list line that could not be used counts as 1), 2 for
    // bad input and for a list of which no line could be used. After an interrupt it does not return: the process ends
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
        bool fetch_anew = false;  // a check found the finished file bad
        int line = 0;  // of the -i list; 0 for the command line
    };
    // One file of the run. Its end is read from the typed outcome of its
    // download; a file refused before it became one, or a model's file found
    // up to date, has no download at all.
    struct Job {
        std::string address;  // as recorded; kept for --json and a model's files only
        std::string path;     // where the file goes
        std::uint32_t name_at = 0;  // where in `path` its name below the folder starts
        // As its lines and the summary show it: "{org}/{model}/config.json".
        std::string name() const { return path.substr(name_at); }
        std::optional<std::int64_t> listed_size;  // a model's file: the listing's size
        std::shared_ptr<DownloadTask> task;  // while its download runs
        std::string failure;
        std::string sha256;  // the listing's for a model's file; once ended, the file's own
        std::int64_t total_size = 0;  // the server's, once ended
        FileEnd end;  // what the exit status is decided from
        DownloadEnd how = DownloadEnd::failed;  // once finished
        int line = 0;  // of the -i list; 0 for the command line
        bool started = false;
        bool finished = false;
        bool ok = false;
        bool up_to_date = false;  // found equal to the listing or the server's: nothing was fetched
        bool stopped = false;
        bool announced = false;  // --json: its start was told
    };
    // The jobs by path, for the owner's reports: indices into jobs_ in an
    // open table, a few bytes a file however long the list.
    class PathIndex {
    public:
        void reserve(size_t files);
        // The job already at that path, or `index` once it is taken in.
        size_t insert(const std::vector<Job>& jobs, size_t index);
        std::optional<size_t> find(const std::vector<Job>& jobs, std::string_view path) const;

    private:
        std::vector<std::uint32_t> slots_;  // index + 1; 0 is free
    };

    // Reads -i into requests; false when the list cannot be read at all.
    bool _read_list(const CliOptions& options, std::vector<Request>& requests);
    int _create_jobs(const CliOptions& options);
    // The models named by -m or by a page address, and the other addresses;
    // 0, or the exit status of options that do not go together.
    int _split_models(const CliOptions& options, std::vector<ModelRef>& models, std::vector<std::string>& files);
    // Fetches each model's listing and plans its selected files; 0, or the
    // exit status that ends the run before anything starts.
    int _plan_models(const CliOptions& options, const std::string& folder, const FileLedger& ledger,
                     const std::vector<ModelRef>& models, std::vector<ModelPlan>& plans);
    int _dry_run(const CliOptions& options);  // model_jobs.cpp, with the two above
    // The folder files go to, absolute, checked (never made: the first
    // file makes it); "" after telling why it cannot be.
    std::string _download_folder(const std::string& given) const;
    // --verify (verify_command.cpp): the exit status when the run ends with
    // the check; -1 when the bad files are to be fetched again (--overwrite),
    // queued in `anew_`.
    int _verify(const CliOptions& options);
    int _run(const CliOptions& options);
    void _print_summary() const;
    // --json: the file's record, its start (once), its end.
    FileReport _report_of(const Job& job) const;
    void _report_start(const DownloadTask& task);
    void _report_end(const Job& job);
    void _report_run_end(int status, int signal);
    // Rows of three columns, the first two padded to their widest cell.
    void _print_rows(const std::vector<std::array<std::string, 3>>& rows) const;
    void _on_ended(const std::shared_ptr<DownloadTask>& task);
    Job* _job_of(const DownloadTask& task);
    // The job's end in the overall line's figures.
    void _count_end(const Job& job);
    // Under the lock: the owner refused the file (now, or when its turn came).
    void _refuse_locked(Job& job, const DownloadManager::Refusal& refusal);
    // A line for the event log, as much of it as a long run keeps.
    void _log_event(const std::string& line, DownloadManager::Listener::Line kind);
    // A line of the run's own for the event log; --dry-run writes none.
    void _log(const std::string& line);
    // Under the lock: a file ended; a long run sums up every so many.
    void _sum_up_locked();
    void _pause_all();
    // After a failure's reason: how to give quorlin-dl an access token, when
    // the server asked for one and this run had none; "" otherwise.
    std::string token_hint(DownloadFailure failure) const;

    // How a file under the name that is not the program's own is treated.
    bool overwrite_ = false;
    bool continue_existing_ = false;

    ConfigManager& config_;
    QuorlinDownloader& engine_;
    EventLog& events_;
    ProgressPrinter& printer_;

    std::unique_ptr<DownloadManager> manager_;
    std::vector<Job> jobs_;
    std::vector<Request> anew_;  // files a check found bad, fetched again
    size_t bad_lines_ = 0;  // list lines that could not be used
    size_t refused_files_ = 0;  // files of a model's listing refused for their path
    bool has_models_ = false;
    bool has_token_ = false;  // this run sends an access token where it may
    bool json_ = false;       // --json: records for scripts on standard output, nothing else
    bool dry_run_ = false;    // --dry-run: nothing is written, the event log included
    bool run_end_told_ = false;
    std::atomic<bool> long_run_{false};
    std::atomic<size_t> other_lines_{0};  // a long run's lines of the owner kept so far
    size_t ended_since_sum_ = 0;          // under the lock
    TransferOptions transfer_;

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t finished_jobs_ = 0;
    PathIndex job_of_path_;  // made before the owner reports, read only after
    // The overall line's figures, read by the printer as it draws.
    std::atomic<size_t> files_ended_{0};
    std::atomic<size_t> files_failed_{0};
    std::atomic<std::int64_t> bytes_ended_{0};
    std::atomic<std::int64_t> bytes_total_{-1};
    int interrupt_signal_ = 0;
};
