#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config_manager/config_manager.h"
#include "downloader/download_task.h"
#include "downloader/http/http_session.h"
#include "downloader/transfer/parallel_transfer.h"
#include "downloader/transfer/speed_budget.h"
#include "downloader/transfer/transfer_run.h"

extern const char* const HUB_HOST;
// "https://" followed by HUB_HOST.
std::string hub_home_url();

// Call once in main before any thread starts.
void init_network();

// What tests and benchmarks replace; production uses the defaults.
struct EngineOptions {
    TransferOptions transfer;
    // Clock behind the 0.5 s report interval.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // Back-off and resolve-retry pauses.
    std::function<void(std::chrono::seconds)> sleep;
    ParallelTuning parallel;
};

// Creates tasks and runs transfers on the caller's thread (the partial file is
// written by a helper thread of its own while a transfer runs).
class QuorlinDownloader {
public:
    explicit QuorlinDownloader(ConfigManager& config_manager, EngineOptions options = {});

    ConfigManager& config;

    // Throws std::invalid_argument for a file name that is not one plain name
    // (its message is for the user) and std::filesystem::filesystem_error
    // when the folder cannot be created.
    std::shared_ptr<DownloadTask> create_task(const std::string& url, const std::string& save_path = "",
                                              const std::string& filename = "");

    // True when the file is complete; false when stopped, when every attempt
    // failed, when no attempt was allowed, or when a later `download` of the
    // same task took over.
    bool download(DownloadTask& task, ProgressCallback progress_callback = {}, StatusCallback status_callback = {},
                  const std::string& original_url = "");

    // The speed limit of all downloads together, in bytes/s (0: none). Starts
    // from the setting "speed_limit_kbps"; any thread may change it, and
    // running downloads follow at once.
    void set_speed_limit(std::int64_t bytes_per_second);
    std::int64_t speed_limit() const;

    // The file name `create_task` would give a task for these arguments.
    std::string task_filename(const std::string& url, const std::string& filename = "") const;

    std::shared_ptr<DownloadTask> task(const std::string& filename) const;
    std::map<std::string, std::shared_ptr<DownloadTask>> tasks() const;

    std::string _normalize_url(const std::string& url) const;
    std::string _get_url_with_mirror(const std::string& url) const;
    // With a resume position, the Range and (when the validator is known)
    // If-Range headers.
    std::vector<std::pair<std::string, std::string>> _get_headers(std::int64_t resume_pos = 0,
                                                                  const Validator& validator = {}) const;
    std::string _resolve_real_url(const std::string& url,
                                  std::chrono::seconds timeout = std::chrono::seconds(30)) const;
    // The stored access token with the hosts it may go to; empty when none is
    // set or the stored text cannot be one.
    AccessToken _access_token() const;

private:
    enum class AttemptEnd {
        completed, stopped, ended_short, superseded, check_failed, hand_over, single_stream,
        file_changed,  // the server's file changed; the partial file was emptied
    };
    // With `hand_over` given, a stream that several connections would speed
    // up ends the attempt with `hand_over`, filled in, its bytes on disk.
    AttemptEnd _do_download(TransferRun& run, const ProxyMap& proxies, std::chrono::seconds timeout,
                            const AccessToken& token, ParallelStart* hand_over = nullptr);
    AttemptEnd _do_parallel(TransferRun& run, const ProxyMap& proxies, std::chrono::seconds timeout,
                            const AccessToken& token, int connections, const ParallelStart& start,
                            ReResolve& re_resolve);
    // Inside act(), with the whole file on disk: checks it against the stated
    // digest and sends the final status.
    AttemptEnd _settle_whole_file(TransferRun& run, bool was_on_disk);

    EngineOptions options_;
    BufferBudget buffer_budget_;
    SpeedBudget speed_budget_;
    std::map<std::string, std::shared_ptr<DownloadTask>> tasks_;
    mutable std::mutex _lock;
    // Files that failed their SHA-256 check in this process: a later
    // `download` of them starts from zero, whatever a server says then. (After
    // a restart the check of the complete file on disk finds them again.)
    std::set<std::string> failed_checks_;
};
