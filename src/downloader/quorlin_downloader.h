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
#include "downloader/download_address.h"
#include "downloader/download_settings.h"
#include "downloader/download_task.h"
#include "downloader/engine_options.h"
#include "downloader/http/access_token.h"
#include "downloader/transfer/space_book.h"

class BufferBudget;
class SpeedBudget;
class TransferRun;
struct ReResolve;

extern const char* const HUB_HOST;
// "https://" followed by HUB_HOST.
std::string hub_home_url();

// The file name a download is given (a name, or a relative path of names),
// control characters made "_"; throws std::invalid_argument, with the
// message for the user, for one that would leave its folder.
std::string checked_file_name(const std::string& typed);

// Call once in main before any thread starts.
void init_network();

// Creates tasks and runs transfers on the caller's thread (the partial file is
// written by a helper thread of its own while a transfer runs).
class QuorlinDownloader {
public:
    explicit QuorlinDownloader(ConfigManager& config_manager, EngineOptions options = {});
    ~QuorlinDownloader();
    QuorlinDownloader(const QuorlinDownloader&) = delete;
    QuorlinDownloader& operator=(const QuorlinDownloader&) = delete;

    ConfigManager& config;

    // Throws std::invalid_argument for an address that cannot be downloaded
    // or a file name that is not one plain name or relative path (its message
    // is for the user), and DownloadError when the folder cannot be created.
    std::shared_ptr<DownloadTask> create_task(const std::string& url, const std::string& save_path = "",
                                              const std::string& filename = "");
    // The same for an address read already (`read_download_address`).
    std::shared_ptr<DownloadTask> create_task(const DownloadAddress& address, const std::string& save_path,
                                              const std::string& filename);
    // What addresses are read by now: the hub, the mirror setting, and
    // whether hub addresses go to the mirror (the setting, or the front
    // end's choice over it).
    AddressRules address_rules() const;

    // True when the file is complete; false when stopped, when every attempt
    // failed, when no attempt was allowed, or when a later `download` of the
    // same task took over.
    // `events` receives the lines for the event log (a file changed on the
    // server, a fallback to one connection, ...); without it they go to
    // standard output.
    // A second `download` of the same file in this process (the same task or
    // another of the same path) waits until the first returned: a file never
    // has two writers, whatever the callers do. `checkpoint` hears how far
    // the .part file is durable on disk.
    bool download(DownloadTask& task, ProgressCallback progress_callback = {}, StatusCallback status_callback = {},
                  const std::string& original_url = "", EventCallback events = {},
                  CheckpointCallback checkpoint = {});

    // The speed limit of all downloads together, in bytes/s (0: none). Starts
    // from the setting "speed_limit_kbps"; any thread may change it, and
    // running downloads follow at once.
    void set_speed_limit(std::int64_t bytes_per_second);
    std::int64_t speed_limit() const;

    std::shared_ptr<DownloadTask> task(const std::string& filename) const;
    // The engine no longer keeps the task (its owner forgot it).
    void forget_task(const DownloadTask& task);
    std::map<std::string, std::shared_ptr<DownloadTask>> tasks() const;

    std::string _normalize_url(const std::string& url) const;
    std::string _get_url_with_mirror(const std::string& url) const;
    // With a resume position, the Range and (when the validator is known)
    // If-Range headers.
    std::vector<std::pair<std::string, std::string>> _get_headers(std::int64_t resume_pos = 0,
                                                                  const Validator& validator = {}) const;
    // Each failed try is reported through `report` (standard output without it).
    std::string _resolve_real_url(const std::string& url, std::chrono::seconds timeout = std::chrono::seconds(30),
                                  const std::function<void(const std::string&)>& report = {},
                                  const std::function<bool()>& keep_going = {}) const;
    // The stored access token with the hosts it may go to; empty when none is
    // set or the stored text cannot be one.
    AccessToken _access_token() const;
    // The settings as they stand, for one download: the stored ones with the
    // front end's choices (EngineOptions::choices) over them.
    DownloadSettings settings_snapshot() const;
    // Whether hub addresses go to the mirror, and the proxy, by the same rule.
    bool use_mirror() const;
    ProxyChoice proxy_choice() const;

private:
    // One attempt, from the partial file on. True when the run is over (its
    // end is reported); false when the next attempt follows at once: the
    // attempt made progress, or the file must start over. `may_split` is
    // cleared for the rest of the download when a server refuses ranges.
    // How much a continuation from a server without a version asks again
    // (it shrinks for a server that breaks off within it), and whether this
    // attempt did.
    struct TailCheck;
    bool _do_download(TransferRun& run, const DownloadSettings& settings, bool& may_split, ReResolve& re_resolve,
                      TailCheck& tail);
    // `wait` is the rest between tries; a pause or a stop ends it, and then
    // `keep_going` ends the look-up.
    std::string resolve_real_url(const std::string& url, const DownloadSettings& settings,
                                 const std::function<void(const std::string&)>& report,
                                 const std::function<bool()>& keep_going,
                                 const std::function<void(std::chrono::seconds)>& wait) const;
    // With the whole file on disk: checks it against the stated digest and
    // ends the run, or empties a complete file that cannot be mended and
    // returns false.
    bool _settle_whole_file(TransferRun& run, bool was_on_disk);
    // The program's finished file was found current: up to date, unless its
    // recorded digest is not the stated one (then false: fetched anew).
    bool _settle_refresh(TransferRun& run);
    // The one rename that gives the finished .part file its name. It
    // replaces only the program's own unchanged file, or one the user said
    // to overwrite; anything else there fails the download with the .part
    // file kept.
    void _take_final_name(DownloadTask& task);
    // Waits before the next attempt; false when a stop or a pause ended
    // the run meanwhile.
    bool rest(TransferRun& run, std::chrono::seconds time);

    // Checks the room for `still_to_come` bytes on `device` beside what the
    // other running downloads still need, and holds it under `id`.
    void reserve_space(SpaceBook::Id& id, std::uint64_t device, const std::string& path, std::int64_t still_to_come);

    EngineOptions options_;
    std::unique_ptr<BufferBudget> buffer_budget_;
    std::unique_ptr<SpeedBudget> speed_budget_;
    std::map<std::string, std::shared_ptr<DownloadTask>> tasks_;
    mutable std::mutex _lock;
    // Files that failed their SHA-256 check in this process: a later
    // `download` of them starts from zero, whatever a server says then. (After
    // a restart the check of the complete file on disk finds them again.)
    std::set<std::string> failed_checks_;
    std::mutex space_mutex_;
    SpaceBook space_book_;
};
