#include "downloader/quorlin_downloader.h"
#include "common/limits.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "common/console.h"
#include "common/file_identity.h"
#include "common/unique_fd.h"
#include "common/safe_text.h"
#include "downloader/transfer/file_digest.h"
#include "downloader/failure_reason.h"
#include "downloader/file_marks.h"
#include "downloader/http/parsed_url.h"
#include "downloader/transfer/sha256.h"
#include "downloader/http/http_session.h"
#include "downloader/http/http_share.h"
#include "downloader/transfer/buffer_budget.h"
#include "downloader/transfer/free_space.h"
#include "downloader/transfer/speed_budget.h"
#include "downloader/transfer/transfer_loop.h"
#include "downloader/transfer/transfer_run.h"
#include "downloader/transfer/tail_check.h"
#include "downloader/transfer/task_files.h"
#include "downloader/transfer/writer_lock.h"
#include "downloader/address_rules.h"
#include "downloader/url_text.h"

namespace fs = std::filesystem;
using std::chrono::seconds;
using quorlin::replace_all;

const char* const HUB_HOST = QUORLIN_HUB_HOST;

std::string hub_home_url() { return std::string("https://") + HUB_HOST; }

void init_network() {
    init_http_library();
    // A peer closing its socket must be an error code, not a dead process.
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

using quorlin::trim;
using quorlin::lower;

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.0";
constexpr int kResolveTries = 3;

bool is_plain_file_name(const std::string& name) {
    return name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A name, or a relative path of plain names ("org/model/sub/file"): what it
// names always lies inside the download folder.
bool is_file_key(const std::string& key) {
    size_t start = 0;
    for (;;) {
        const size_t end = key.find('/', start);
        const std::string part = key.substr(start, end - start);
        if (part.empty() || !is_plain_file_name(part)) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}



}  // namespace

std::string checked_file_name(const std::string& typed) {
    const std::string filename = quorlin::without_control_chars(typed);
    if (!filename.empty() && !is_file_key(filename)) {
        throw std::invalid_argument("文件名无效: \"" + filename +
                                    "\"（只能是文件名或以 / 分隔的相对路径，不能以 / 开头，不能含有 \\、. 或 ..）");
    }
    return filename;
}

namespace {

// After a failed write the file may end before the counted size (a full disk
// takes part of a buffer or none of it). The file is what the next attempt
// resumes from, so the count follows it.
void recount_from_disk(DownloadTask& task) {
    if (!task.may_resume()) return;  // what stands there is not this task's
    const std::string path = task.write_path();
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return;
    const auto size = fs::file_size(path, error);
    if (!error) task.downloaded_size = static_cast<std::int64_t>(size);
}

// Moves `from` to `to` unless anything stands at `to`: EEXIST then. Where the
// file system cannot rename without replacing, a hard link does the same;
// where it has no hard links either (FAT, exFAT), a look before the rename
// leaves only a race with another program creating that very name.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    std::error_code error;
    if (fs::exists(fs::symlink_status(to, error))) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A file that failed its check must never sit under the name a model loader
// opens, nor take the place of anything: it goes beside the name, under the
// first free of `first` ("{name}.sha256-mismatch"), "... (1)", "... (2)",
// and the next start fetches the file from zero. "" when it could not be
// moved. `what` names the check in the event log's line.
std::string set_aside_mismatch(TransferRun& run, const std::string& first, const std::string& what) {
    DownloadTask& task = run.task;
    const std::string from = task.write_path();
    int code = 0;
    std::string aside;
    for (int n = 0; n < 1000; ++n) {
        aside = n == 0 ? first : first + " (" + std::to_string(n) + ")";
        code = rename_no_replace(from, aside);
        if (code != EEXIST) break;
    }
    if (code != 0) {
        run.event(EngineEvent::set_aside_failed, what + "，无法把文件移到 " + aside + ": " + std::strerror(code));
        if (task.may_mark_read_only()) set_file_readonly(from);
        return "";
    }
    task.set_may_resume(false);
    task.set_written_fingerprint(std::nullopt);
    task.set_set_aside_path(aside);
    run.event(EngineEvent::set_aside, what + "，文件已移到: " + aside);
    return aside;
}

// The files this process is writing, by final path: one run per file, held
// from the start of `download` to its return.
class WritingClaim {
public:
    explicit WritingClaim(const DownloadTask& task) : path_(task.filepath) {
        std::unique_lock lock(mutex());
        // A wait of a few hundred milliseconds at most: a stop or a pause of
        // this task is seen while the other run ends.
        while (writing().count(path_)) {
            if (task.is_stopped() || task.is_paused()) return;
            released().wait_for(lock, std::chrono::milliseconds(100));
        }
        writing().insert(path_);
        held_ = true;
    }
    ~WritingClaim() {
        if (!held_) return;
        {
            std::lock_guard lock(mutex());
            writing().erase(path_);
        }
        released().notify_all();
    }
    WritingClaim(const WritingClaim&) = delete;
    WritingClaim& operator=(const WritingClaim&) = delete;
    bool is_held() const { return held_; }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& released() {
        static std::condition_variable c;
        return c;
    }
    static std::set<std::string>& writing() {
        static std::set<std::string> w;
        return w;
    }
    std::string path_;
    bool held_ = false;
};

}  // namespace

QuorlinDownloader::QuorlinDownloader(ConfigManager& config_manager, EngineOptions options)
    : config(config_manager),
      options_(std::move(options)),
      buffer_budget_(std::make_unique<BufferBudget>(options_.parallel.all_buffers_cap)),
      speed_budget_(std::make_unique<SpeedBudget>()) {
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    if (!options_.transfer.share) options_.transfer.share = std::make_shared<HttpShare>();
    speed_budget_->set_rate(std::min<long long>(config.get_speed_limit_kbps(), INT64_MAX / 1024) * 1024);
}

QuorlinDownloader::~QuorlinDownloader() = default;

void QuorlinDownloader::set_speed_limit(std::int64_t bytes_per_second) { speed_budget_->set_rate(bytes_per_second); }

std::int64_t QuorlinDownloader::speed_limit() const { return speed_budget_->rate(); }

std::shared_ptr<DownloadTask> QuorlinDownloader::create_task(const std::string& url, const std::string& save_path,
                                                             const std::string& filename) {
    return create_task(read_download_address(url, address_rules()), save_path, filename);
}

AddressRules QuorlinDownloader::address_rules() const { return {HUB_HOST, config.get_mirror_url(), use_mirror()}; }

std::shared_ptr<DownloadTask> QuorlinDownloader::create_task(const DownloadAddress& address,
                                                             const std::string& save_path,
                                                             const std::string& filename_typed) {
    const std::string filename = checked_file_name(filename_typed);
    std::string folder;
    try {
        folder = save_path.empty() ? config.get_download_path() : save_path;
        fs::create_directories(folder);
    } catch (const fs::filesystem_error& e) {
        throw folder_failure(e);
    }
    auto task = std::make_shared<DownloadTask>(address.fetched, folder, filename.empty() ? address.file_name : filename);
    try {
        // A file of a model keeps its sub-folders, made below the folder
        // without following a symlink there.
        task_place(*task, true);
    } catch (const fs::filesystem_error& e) {
        throw folder_failure(e);
    }
    std::lock_guard lock(_lock);
    tasks_[task->filename] = task;
    return task;
}

std::shared_ptr<DownloadTask> QuorlinDownloader::task(const std::string& filename) const {
    std::lock_guard lock(_lock);
    auto it = tasks_.find(filename);
    return it == tasks_.end() ? nullptr : it->second;
}

void QuorlinDownloader::forget_task(const DownloadTask& task) {
    std::lock_guard lock(_lock);
    const auto it = tasks_.find(task.filename);
    if (it != tasks_.end() && it->second.get() == &task) tasks_.erase(it);
}

std::map<std::string, std::shared_ptr<DownloadTask>> QuorlinDownloader::tasks() const {
    std::lock_guard lock(_lock);
    return tasks_;
}

std::string QuorlinDownloader::_normalize_url(const std::string& url) const {
    return normalize_address(url, HUB_HOST, config.get_mirror_url());
}

std::string QuorlinDownloader::_get_url_with_mirror(const std::string& url) const {
    return address_with_mirror(url, HUB_HOST, config.get_mirror_url(), use_mirror());
}

std::vector<std::pair<std::string, std::string>> QuorlinDownloader::_get_headers(std::int64_t resume_pos,
                                                                              const Validator& validator) const {
    std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", kUserAgent}};
    if (resume_pos > 0) {
        headers.emplace_back("Range", "bytes=" + std::to_string(resume_pos) + "-");
        if (auto if_range = validator.if_range_header()) headers.push_back(*if_range);
    }
    return headers;
}

bool QuorlinDownloader::use_mirror() const { return options_.choices.use_mirror.value_or(config.get_use_mirror()); }

ProxyChoice QuorlinDownloader::proxy_choice() const {
    const RunChoices& chosen = options_.choices;
    ProxyChoice proxy;
    {
        auto guard = config.lock();
        proxy.use = config.get_use_proxy();
        proxy.address = config.get_socks_proxy();
        proxy.mode = config.get_proxy_mode();
    }
    if (chosen.socks_proxy) {
        proxy.use = true;
        proxy.address = *chosen.socks_proxy;
    }
    if (chosen.proxy_mode) proxy.mode = *chosen.proxy_mode;
    return proxy;
}

namespace {

std::string chosen_token(const RunChoices& chosen, const ConfigManager& config) {
    return chosen.access_token ? *chosen.access_token : config.get_access_token();
}

}  // namespace

AccessToken QuorlinDownloader::_access_token() const {
    AccessToken token;
    token.token = clean_access_token(chosen_token(options_.choices, config)).value_or("");
    token.hosts.push_back(lower(HUB_HOST));
    if (const auto mirror = ParsedUrl::parse("https://" + clean_mirror(config.get_mirror_url())))
        token.hosts.push_back(mirror->host());
    return token;
}

DownloadSettings QuorlinDownloader::settings_snapshot() const {
    const RunChoices& chosen = options_.choices;
    // One look at the store, so that a change made meanwhile is seen whole or not at all.
    auto guard = config.lock();
    DownloadSettings s;
    const ProxyChoice proxy = proxy_choice();
    s.transfer_proxies = proxies_for(proxy.use, proxy.address, proxy.mode, true);
    s.lookup_proxies = proxies_for(proxy.use, proxy.address, proxy.mode, false);
    s.resolve_only = proxy.use && proxy.mode == "resolve_only";
    s.proxy_error = proxy_problem(proxy.use, proxy.address);
    s.token_malformed = !clean_access_token(chosen_token(chosen, config));
    s.token = _access_token();
    // The session keeps it within 1 s to a day.
    s.timeout = seconds(config.get_int("timeout", 30));
    s.max_retries = chosen.max_retries.value_or(config.get_int("max_retries", 3));
    s.connections = chosen.connections ? std::clamp(*chosen.connections, quorlin::kMinConnections, quorlin::kMaxConnections) : config.get_connections();
    return s;
}

std::string QuorlinDownloader::_resolve_real_url(const std::string& url, seconds timeout,
                                                 const std::function<void(const std::string&)>& report,
                                                 const std::function<bool()>& keep_going) const {
    DownloadSettings settings = settings_snapshot();
    settings.timeout = timeout;
    // No task to rest on: the wait looks at `keep_going` every 50 ms.
    const auto wait = [&](seconds time) {
        if (options_.sleep) return options_.sleep(time);
        const auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until && (!keep_going || keep_going()))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    return resolve_real_url(url, settings, report, keep_going, wait);
}

std::string QuorlinDownloader::resolve_real_url(const std::string& url_in, const DownloadSettings& settings,
                                                const std::function<void(const std::string&)>& report,
                                                const std::function<bool()>& keep_going,
                                                const std::function<void(seconds)>& wait) const {
    const std::string url = _normalize_url(url_in);
    const ProxyMap& proxies = settings.lookup_proxies;
    if (proxies.empty()) return url;
    const seconds timeout = settings.timeout;

    for (int attempt = 1; attempt <= kResolveTries; ++attempt) {
        try {
            HttpSession session(options_.transfer);
            session.set_url(url);
            session.set_proxies(proxies, url);
            session.set_timeout(timeout);
            session.keep_going = keep_going;
            // A gated file's hub answers the lookup only with the token.
            session.set_access_token(settings.token);
            std::string final_url;
            // The final answer's headers are all we need: stop before its body.
            session.on_headers = [&] {
                final_url = session.effective_url();
                return false;
            };
            session.perform();
            if (final_url.empty()) final_url = session.effective_url();
            return _normalize_url(final_url);
        } catch (const HttpError& e) {
            const std::string line = std::string(e.is_tls ? "解析真实URL SSL错误" : "解析真实URL失败") + " (尝试 " +
                                     std::to_string(attempt) + "/" + std::to_string(kResolveTries) + "): " + e.what();
            if (report) {
                report(line);
            } else {
                quorlin::print_line(line);
            }
            if (attempt < kResolveTries) {
                wait(seconds(2));
                if (keep_going && !keep_going()) return url;
            }
        }
    }
    return url;
}

struct QuorlinDownloader::TailCheck {
    std::int64_t size = kTailCheck;
    bool asked = false;
};

bool QuorlinDownloader::download(DownloadTask& task, ProgressCallback progress_callback,
                                 StatusCallback status_callback, const std::string& original_url,
                                 EventCallback events, CheckpointCallback checkpoint) {
    TransferRun run(task, std::move(progress_callback), std::move(status_callback), std::move(events),
                    std::move(checkpoint));
    const WritingClaim claim(task);
    // Stopped or paused while the other run of the file still went: this
    // one never ran, and the task's state is the other run's to report.
    if (!claim.is_held()) return false;
    task.digest_check = DigestCheck::not_done;
    task.set_actual_sha256("");
    task.set_set_aside_path("");
    task.clear_outcome();

    const DownloadSettings settings = settings_snapshot();
    // A final address that expires mid-download is looked up again from here.
    ReResolve re_resolve{task.url(), settings.transfer_proxies, std::nullopt};
    if (const std::optional<DownloadError> refusal = settings_refusal(settings)) {
        run.end(failed_outcome(*refusal));
        return false;
    }
    if (settings.resolve_only) {
        run.status(RunStage::resolving);
        const std::string url_to_resolve = original_url.empty() ? task.url() : original_url;
        re_resolve = {url_to_resolve, settings.lookup_proxies, std::nullopt};
        DownloadSettings lookup = settings;
        lookup.timeout = seconds(30);
        // The rest between tries is the task's, which a pause or a stop ends
        // at once, as it ends every other wait of a run.
        const std::string resolved_url = resolve_real_url(
            url_to_resolve, lookup, [&](const std::string& line) { run.event(EngineEvent::resolve_failed, line); },
            [&] { return !task.is_stopped() && !task.is_paused(); },
            [&](seconds time) {
                if (options_.sleep) options_.sleep(time);
                else task.rest(time);
            });
        if (run.ended_by_user()) return false;
        if (resolved_url != url_to_resolve) {
            run.event(EngineEvent::address_resolved, "URL已解析: " + url_to_resolve + " -> " + resolved_url);
            task.set_url(resolved_url);
            run.status(RunStage::resolved);
        } else if (!original_url.empty() && original_url != task.url()) {
            run.event(EngineEvent::address_resolved, "使用原始URL重新解析: " + task.url() + " -> " + original_url);
            task.set_url(original_url);
        }
    }

    const AccessToken& token = settings.token;
    // The log may show that a file went out with the account's token, never the token.
    if (!token.empty() && token.may_go_to(re_resolve.url)) run.event(EngineEvent::token_used, "使用访问令牌: " + task.filename);
    const long long max_retries = settings.max_retries;
    bool may_split = settings.connections > 1;
    TailCheck tail_check;

    long long retry_count = 0;
    bool refused_once = false;
    // Held from the first failed attempt to the run's end: between attempts
    // (the rest before the next) the file is as much this run's as during
    // one, and another process must find it taken, not continue it and
    // write it by turns with this one.
    WriterLock between_attempts;
    while (retry_count < max_retries) {
        const std::int64_t size_before = size_on_disk(task.write_path());
        tail_check.asked = false;
        try {
            // Otherwise it resumes from the partial file at once, uncounted:
            // the attempt made progress (one that did not has thrown) or
            // starts the file over.
            if (_do_download(run, settings, may_split, re_resolve, tail_check))
                return task.has_outcome() && task.outcome().is_complete();
            if (run.ended_by_user()) return false;
        } catch (const std::exception& e) {
            const DownloadOutcome outcome = failed_outcome(e);
            if (!between_attempts.is_held()) {
                try {
                    between_attempts = WriterLock(task.write_path(), false);
                } catch (const std::exception&) {
                    // Another process has it, or it cannot be opened: the
                    // next attempt says so.
                }
            }
            recount_from_disk(task);
            const bool grew = task.downloaded_size > size_before;
            // Broken off before it got past the bytes asked again: the next
            // continuation asks for fewer of them.
            if (!grew && tail_check.asked) tail_check.size = std::max(kLeastTailCheck, tail_check.size / 2);
            run.end(outcome);
            switch (retry_verdict(outcome)) {
                case RetryVerdict::never: return false;
                case RetryVerdict::once:
                    if (refused_once) return false;
                    refused_once = true;
                    break;
                case RetryVerdict::again: break;
            }
            // A server that said how long to wait is taken at its word,
            // within reason.
            const auto wait = [&](seconds back_off) {
                return outcome.retry_after ? std::min(*outcome.retry_after, options_.parallel.max_retry_after) : back_off;
            };
            if (grew) {
                // The download moved on: only failing to move uses up the
                // attempts, so a flaky connection (or an address that
                // expires again and again) cannot end a long download.
                retry_count = 0;
                refused_once = false;
                if (!rest(run, wait(seconds(2)))) return false;
                continue;
            }
            ++retry_count;
            if (retry_count < max_retries) {
                if (!rest(run, wait(seconds(1LL << std::min<long long>(retry_count, 20))))) return false;
            }
        }
    }
    return false;
}

bool QuorlinDownloader::rest(TransferRun& run, seconds time) {
    if (options_.sleep) options_.sleep(time);
    else run.task.rest(time);
    // A stop or a pause wakes the rest and ends the run here.
    return !run.ended_by_user();
}

bool QuorlinDownloader::_do_download(TransferRun& run, const DownloadSettings& run_settings, bool& may_split,
                                     ReResolve& re_resolve, TailCheck& tail) {
    DownloadTask& task = run.task;
    std::int64_t resume_pos = 0;
    std::int64_t known_total = 0;
    // What the file held before this attempt. An attempt that starts over
    // must get past it to count as progress: a server that names no version
    // and always breaks off early would otherwise be asked again forever.
    std::int64_t size_before = 0;
    WriterLock attempt_lock;
    Validator held;
    std::string overlap;
    // Read once: the whole attempt writes this one file.
    const std::string path = task.write_path();
    const bool refresh = task.is_refresh();
    {
        std::error_code error;
        // The finished file will take the final name by one rename, which
        // replaces only the program's own file or one the user gave up: with
        // anything else there, nothing is fetched at all.
        if (!refresh && !task.may_replace() && fs::exists(fs::symlink_status(task.filepath, error))) {
            const auto own = task.own_final();
            const auto now = final_identity(task);
            if (!own || !now || *now != *own)
                throw DownloadError(DownloadFailure::name_clash,
                                    "已有同名文件，不是本程序下载的，没有改动它: " + task.filepath);
        }
        if (refresh) {
            // Asked from the end of the finished file: a 416 or the same
            // version says it is current, and nothing is written.
            const auto finished = final_identity(task);
            if (!finished) {
                task.set_refresh(false);
            } else {
                resume_pos = finished->size;
            }
        } else if (fs::exists(fs::symlink_status(path, error))) {
            if (!part_identity(task))
                throw DownloadError(DownloadFailure::unsafe_path, "下载用的临时文件不是普通文件（可能是符号链接），没有改动它: " + path);
            const bool resumable = task.may_resume() || task.is_adopted();
            if (!resumable && !task.may_replace()) {
                throw DownloadError(DownloadFailure::name_clash, "已有同名文件，不是本程序下载的，没有改动它: " + path);
            }
            // Another download writing the file is found here, before
            // anything of it (its mode included) changes.
            attempt_lock = WriterLock(path, false);
            if (resumable) {
                resume_pos = static_cast<std::int64_t>(fs::file_size(path));
                // What lies past the last recorded checkpoint was never
                // confirmed on disk (a crash, a power cut): cut it off.
                const std::int64_t limit = task.resume_limit();
                if (limit >= 0 && resume_pos > limit) {
                    set_file_writable(path);
                    fs::resize_file(path, static_cast<std::uintmax_t>(limit));
                    resume_pos = limit;
                    run.reset_hashes();
                }
                task.set_resume_limit(-1);
            }
        }
        size_before = resume_pos;
        known_total = task.total_size;
        held = task.validator();
        if (resume_pos > 0 && known_total > 0 && resume_pos > known_total)
            throw longer_than_server(resume_pos, known_total);
        {
            std::lock_guard lock(_lock);
            if (failed_checks_.count(task.filepath)) resume_pos = 0;
        }
        // Bytes of an unknown version must never be joined to the server's:
        // without a validator nothing but the finished file's digest could
        // tell, so without either the continuation asks for the file's last
        // 64 KiB again and goes on only when the answer brings them equal,
        // over one connection; a file too short for that starts over.
        // (Opening it for the answer from byte 0 empties it; until then it
        // stays.) A file the user told us to continue is their word for its
        // version.
        if (resume_pos > 0 && held.empty() && task.expected_sha256().empty() && !task.is_adopted()) {
            if (auto bytes = read_tail(path, resume_pos, tail.size)) {
                overlap = std::move(*bytes);
                may_split = false;
            } else {
                run.event(EngineEvent::no_validator,
                          "服务器没有给出文件的版本标识，无法确认已下载的部分，从头重新下载: " + task.filename);
                resume_pos = 0;
            }
        }
    }
    if (!refresh && !hash_file_prefix(run, resume_pos)) return true;

    TransferLoop::Settings settings;
    settings.transfer = options_.transfer;
    settings.clock = options_.clock;
    settings.tuning = options_.parallel;
    settings.proxies = run_settings.transfer_proxies;
    settings.timeout = run_settings.timeout;
    settings.connections = run_settings.connections;
    settings.headers = _get_headers(0);
    settings.validator = held;
    settings.access_token = run_settings.token;
    settings.speed = speed_budget_.get();
    settings.hub_host = HUB_HOST;
    SpaceBook::Id space = 0;
    const std::uint64_t device = device_of_folder(path).value_or(0);
    settings.reserve_space = [&](std::int64_t still_to_come) { reserve_space(space, device, path, still_to_come); };
    settings.space_landed = [&](std::int64_t still_to_come) {
        std::lock_guard lock(space_mutex_);
        space_book_.shrink_to(space, still_to_come);
    };
    struct Release {
        QuorlinDownloader& engine;
        SpaceBook::Id& id;
        ~Release() {
            std::lock_guard lock(engine.space_mutex_);
            engine.space_book_.release(id);
        }
    } release{*this, space};
    settings.budget = buffer_budget_.get();
    settings.may_split = may_split;
    tail.asked = !overlap.empty();
    settings.overlap = std::move(overlap);
    const TransferLoop::Result result = TransferLoop(run, std::move(settings)).run(resume_pos, known_total, re_resolve);
    if (result.ranges_refused) may_split = false;
    if (result.started_fresh) {
        std::lock_guard lock(_lock);
        failed_checks_.erase(task.filepath);
    }
    switch (result.end) {
        case TransferLoop::End::failed: std::rethrow_exception(result.failure);
        case TransferLoop::End::file_changed:
            // Never append to it: the next request starts from zero.
            run.event(EngineEvent::file_changed, "服务器上的文件已改变，从头重新下载: " + task.filename);
            if (refresh) {
                task.set_refresh(false);
            } else if (part_identity(task)) {
                set_file_writable(path);
                fs::resize_file(path, 0);
            }
            run.reset_hashes();
            task.set_validator({});
            task.total_size = 0;
            task.downloaded_size = 0;
            return false;
        case TransferLoop::End::whole_file: return _settle_whole_file(run, result.was_on_disk);
        case TransferLoop::End::stopped:
        case TransferLoop::End::paused: return true;
        case TransferLoop::End::ended_short: break;
    }
    // A body that ends cleanly but short (a chunked body under a larger
    // Content-Length, say) is retried at once only while it makes progress;
    // otherwise such a server would be asked again and again without end.
    const std::int64_t done = task.downloaded_size;
    if (done <= size_before) {
        throw DownloadError(DownloadFailure::other, "传输在文件结束前中断，且没有收到新的数据 (" + std::to_string(done) + " / " +
                                 std::to_string(task.total_size.load()) + " 字节)");
    }
    return false;
}

bool QuorlinDownloader::_settle_whole_file(TransferRun& run, bool was_on_disk) {
    DownloadTask& task = run.task;
    const std::string path = task.write_path();
    if (task.is_refresh()) return _settle_refresh(run);
    // A body of another length than listed (an answer that named none, or a
    // file that was complete on disk already) is not the listed file, and
    // goes beside its name as a digest failure does.
    if (const std::int64_t required = task.required_size(); required >= 0 && task.downloaded_size != required) {
        const DownloadError failure = size_mismatch_error(required, task.downloaded_size);
        {
            std::lock_guard lock(_lock);
            failed_checks_.insert(task.filepath);
        }
        const std::string aside = set_aside_mismatch(run, size_mismatch_path(task.filepath), "大小与模型文件列表不符");
        DownloadOutcome outcome = failed_outcome(failure);
        if (!aside.empty()) outcome.reason += "，文件已移到 " + aside;
        run.end(outcome);
        return true;
    }
    const DigestCheck check = settle_file_digest(run);
    // A file the user told us to continue, and we wrote nothing into: a
    // failed check says so, but the file stays where and as it is.
    const bool users_file = task.is_adopted() && !task.has_appended();
    if (check == DigestCheck::failed && was_on_disk && !users_file) {
        // A whole file on disk that is not the stated one (it failed its
        // check before, or was changed): no resume can mend it.
        run.event(EngineEvent::digest_mismatch_restart, "SHA-256 不符，从头重新下载: " + task.filename);
        set_file_writable(path);
        fs::resize_file(path, 0);
        run.reset_hashes();
        task.digest_check = DigestCheck::not_done;
        return false;
    }
    if (check == DigestCheck::failed) {
        if (!users_file) {
            std::lock_guard lock(_lock);
            failed_checks_.insert(task.filepath);
        }
        const std::string aside =
            users_file ? "" : set_aside_mismatch(run, mismatch_path(task.filepath), "SHA-256 校验失败");
        FailureFacts facts;
        facts.failure = DownloadFailure::checksum_mismatch;
        DownloadOutcome outcome;
        outcome.failure = facts.failure;
        outcome.reason = failure_reason(facts);
        if (!aside.empty()) outcome.reason += "，文件已移到 " + aside;
        run.end(outcome);
        return true;
    }
    // 完成 is said of the bytes on disk: read back, they must be what
    // arrived, or a file truncated or written over meanwhile would pass.
    if (!read_back_matches(run, path, task.downloaded_size)) {
        // Still our file, but none of its bytes can be trusted: the next run
        // starts it from zero. The digest worked out was the stream's, not
        // the file's, and is told of no file.
        task.set_resume_limit(0);
        run.reset_hashes();
        task.digest_check = DigestCheck::not_done;
        task.set_actual_sha256("");
        throw DownloadError(DownloadFailure::file_replaced,
                            "写入磁盘的数据与收到的不一致（文件在下载中被改动或截断），已停止；重试将重新下载: " + path);
    }
    // A finished file is an ordinary file again (a pause may have marked
    // it), and takes its name in one step: until this rename a file under
    // the name stayed exactly as it was.
    if (task.may_resume()) set_file_writable(path);
    _take_final_name(task);
    DownloadOutcome outcome;
    outcome.end = was_on_disk                     ? DownloadEnd::up_to_date
                  : check == DigestCheck::passed ? DownloadEnd::verified
                                                 : DownloadEnd::completed;
    run.end(outcome);
    return true;
}

bool QuorlinDownloader::_settle_refresh(TransferRun& run) {
    DownloadTask& task = run.task;
    // The server calls the finished file current, but it is not as long as
    // listed: whatever the server has now is asked for (and judged) anew.
    if (const std::int64_t required = task.required_size(); required >= 0) {
        const auto finished = final_identity(task);
        if (finished && finished->size != required) {
            task.set_refresh(false);
            run.reset_hashes();
            task.downloaded_size = 0;
            return false;
        }
    }
    const std::string expected = task.expected_sha256();
    std::string actual = task.recorded_sha256();
    if (actual.empty() && !expected.empty()) {
        Sha256 hash;
        if (!hash.update_from_file(task.filepath, -1, [&] { return !task.is_stopped() && !task.is_paused(); })) {
            run.ended_by_user();
            return true;
        }
        actual = hash.hex();
    }
    if (!expected.empty() && actual != expected) {
        // The finished file is not what the server states now: fetched
        // anew into the .part file; the old one keeps its name until then.
        run.event(EngineEvent::digest_mismatch_restart, "SHA-256 不符，从头重新下载: " + task.filename);
        task.set_refresh(false);
        run.reset_hashes();
        task.downloaded_size = 0;
        return false;
    }
    task.set_actual_sha256(actual);
    task.digest_check = expected.empty() ? DigestCheck::no_expected : DigestCheck::passed;
    DownloadOutcome outcome;
    outcome.end = DownloadEnd::up_to_date;
    run.end(outcome);
    return true;
}

void QuorlinDownloader::_take_final_name(DownloadTask& task) {
    bool replace = task.may_replace();
    if (!replace) {
        if (const auto own = task.own_final()) {
            const auto now = final_identity(task);
            replace = now && *now == *own;
        }
    }
    const int code = rename_part_to_final(task, replace);
    if (code == EEXIST) {
        throw DownloadError(DownloadFailure::name_clash, "已有同名文件 " + task.filepath +
                                                             "，它不是本程序下载的，没有改动它；下载好的文件保留为 " +
                                                             task.write_path());
    }
    if (code != 0)
        throw fs::filesystem_error("重命名文件失败", task.write_path(), task.filepath,
                                   std::error_code(code, std::generic_category()));
}

void QuorlinDownloader::reserve_space(SpaceBook::Id& id, std::uint64_t device, const std::string& path,
                                      std::int64_t still_to_come) {
    std::filesystem::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    const auto available = options_.free_space ? options_.free_space(folder.string()) : free_space_at(folder.string());
    // The check and the reservation under one lock: two downloads that
    // start together cannot both see the same room.
    std::lock_guard lock(space_mutex_);
    space_book_.release(id);
    id = 0;
    ensure_free_space(path, still_to_come, available, space_book_.reserved(device));
    id = space_book_.reserve(device, still_to_come);
}
