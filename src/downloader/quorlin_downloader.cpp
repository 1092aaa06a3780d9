#include "downloader/quorlin_downloader.h"

#include <csignal>
#include <curl/curl.h>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/console.h"
#include "downloader/content_range.h"
#include "downloader/file_digest.h"
#include "downloader/file_marks.h"
#include "downloader/partial_file.h"
#include "downloader/sha256.h"
#include "downloader/stated_digest.h"
#include "downloader/url_text.h"

namespace fs = std::filesystem;
using std::chrono::seconds;
using quorlin::parse_content_range;
using quorlin::parse_whole_number;
using quorlin::replace_all;

const char* const HUB_HOST = QUORLIN_HUB_HOST;

std::string hub_home_url() { return std::string("https://") + HUB_HOST; }

void init_network() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer closing its socket must be an error code, not a dead process.
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.0";
constexpr int kResolveTries = 3;
constexpr auto kReportInterval = std::chrono::milliseconds(500);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool is_plain_file_name(const std::string& name) {
    return name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The complete length from "bytes */N" or "bytes a-b/N".
std::optional<std::int64_t> content_range_total(const std::string& value) {
    const auto range = parse_content_range(value);
    if (!range || range->total < 0) return std::nullopt;
    return range->total;
}

}  // namespace

QuorlinDownloader::QuorlinDownloader(ConfigManager& config_manager, EngineOptions options)
    : config(config_manager), options_(std::move(options)) {
    if (!options_.sleep) options_.sleep = [](seconds s) { std::this_thread::sleep_for(s); };
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<DownloadTask> QuorlinDownloader::create_task(const std::string& url, const std::string& save_path,
                                                             const std::string& filename) {
    if (!filename.empty() && !is_plain_file_name(filename)) {
        throw std::invalid_argument("文件名无效: \"" + filename + "\"（文件名中不能包含路径分隔符，也不能是 . 或 ..）");
    }
    const std::string final_url = _get_url_with_mirror(url);
    const std::string folder = save_path.empty() ? config.get_download_path() : save_path;
    fs::create_directories(folder);
    auto task = std::make_shared<DownloadTask>(final_url, folder, filename);
    std::lock_guard lock(_lock);
    tasks_[task->filename] = task;
    return task;
}

std::string QuorlinDownloader::task_filename(const std::string& url, const std::string& filename) const {
    return filename.empty() ? DownloadTask::_extract_filename(_get_url_with_mirror(url)) : filename;
}

std::shared_ptr<DownloadTask> QuorlinDownloader::task(const std::string& filename) const {
    std::lock_guard lock(_lock);
    auto it = tasks_.find(filename);
    return it == tasks_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<DownloadTask>> QuorlinDownloader::tasks() const {
    std::lock_guard lock(_lock);
    return tasks_;
}

std::string QuorlinDownloader::_normalize_url(const std::string& url) const {
    if (!contains(url, HUB_HOST) && !contains(url, config.get_mirror_url())) return url;
    std::string out = replace_all(url, "/blob/main/", "/resolve/main/");
    return replace_all(out, "/blob/master/", "/resolve/master/");
}

std::string QuorlinDownloader::_get_url_with_mirror(const std::string& url_in) const {
    const std::string url = _normalize_url(url_in);
    if (!config.get_use_mirror()) return url;
    std::string mirror = config.get_mirror_url();
    const auto first = mirror.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return url;
    mirror = mirror.substr(first, mirror.find_last_not_of(" \t\r\n\f\v") - first + 1);
    std::string mirror_clean = replace_all(replace_all(mirror, "https://", ""), "http://", "");
    while (!mirror_clean.empty() && mirror_clean.back() == '/') mirror_clean.pop_back();

    if (contains(url, HUB_HOST)) return replace_all(url, HUB_HOST, mirror_clean);
    if (url.rfind("http", 0) != 0) {
        const auto path_start = url.find_first_not_of('/');
        return "https://" + mirror_clean + "/" + (path_start == std::string::npos ? "" : url.substr(path_start));
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> QuorlinDownloader::_get_headers(std::int64_t resume_pos) const {
    std::vector<std::pair<std::string, std::string>> headers{{"User-Agent", kUserAgent}};
    if (resume_pos > 0) headers.emplace_back("Range", "bytes=" + std::to_string(resume_pos) + "-");
    return headers;
}

std::string QuorlinDownloader::_resolve_real_url(const std::string& url_in, seconds timeout) const {
    const std::string url = _normalize_url(url_in);
    const ProxyMap proxies = config.get_proxies(false);
    if (proxies.empty()) return url;

    for (int attempt = 1; attempt <= kResolveTries; ++attempt) {
        try {
            HttpSession session(options_.transfer);
            session.set_url(url);
            session.set_proxies(proxies, url);
            session.set_timeout(timeout);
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
            quorlin::print_line(std::string(e.is_tls ? "解析真实URL SSL错误" : "解析真实URL失败") + " (尝试 " +
                                std::to_string(attempt) + "/" + std::to_string(kResolveTries) + "): " + e.what());
            if (attempt < kResolveTries) options_.sleep(seconds(2));
        }
    }
    return url;
}

bool QuorlinDownloader::download(DownloadTask& task, ProgressCallback progress_callback,
                                 StatusCallback status_callback, const std::string& original_url) {
    TransferRun run(task, std::move(progress_callback), std::move(status_callback));
    run.act([&] {
        task.digest_check = DigestCheck::not_done;
        task.set_actual_sha256("");
    });

    if (config.get_proxy_mode() == "resolve_only" && config.get_use_proxy()) {
        if (!run.send_status("解析下载地址...")) return false;
        const std::string url_to_resolve = original_url.empty() ? task.url() : original_url;
        const std::string resolved_url = _resolve_real_url(url_to_resolve);
        const bool current = run.act([&] {
            if (resolved_url != url_to_resolve) {
                quorlin::print_line("URL已解析: " + url_to_resolve + " -> " + resolved_url);
                task.set_url(resolved_url);
                run.status_unlocked("地址解析完成");
            } else if (!original_url.empty() && original_url != task.url()) {
                quorlin::print_line("使用原始URL重新解析: " + task.url() + " -> " + original_url);
                task.set_url(original_url);
            }
        });
        if (!current) return false;
    }

    const ProxyMap proxies = config.get_proxies(true);
    // A limit of 0 or less would fail every attempt before it starts.
    const seconds timeout(std::max<long long>(1, config.get_int("timeout", 30)));
    const long long max_retries = config.get_int("max_retries", 3);

    long long retry_count = 0;
    while (retry_count < max_retries) {
        try {
            switch (_do_download(run, proxies, timeout)) {
                case AttemptEnd::completed: return true;
                case AttemptEnd::stopped: return false;
                case AttemptEnd::check_failed: return false;
                case AttemptEnd::superseded: return false;
                case AttemptEnd::ended_short:
                    if (task.is_stopped()) return false;
                    continue;  // resumes from the partial file at once, uncounted
            }
        } catch (const std::exception& e) {
            const std::string message = e.what();
            const bool current = run.act([&] {
                task.status = TaskStatus::error;
                task.set_error_message(message);
                run.status_unlocked("错误: " + message);
            });
            if (!current) return false;
            ++retry_count;
            if (retry_count < max_retries) {
                options_.sleep(seconds(1LL << std::min<long long>(retry_count, 20)));
                if (!run.is_current()) return false;
            }
        }
    }
    return false;
}

QuorlinDownloader::AttemptEnd QuorlinDownloader::_do_download(TransferRun& run, const ProxyMap& proxies,
                                                              seconds timeout) {
    DownloadTask& task = run.task;
    HttpSession session(options_.transfer);
    PartialFile file;
    struct HookGuard {
        TransferRun& run;
        ~HookGuard() { run.clear_flush_hook(); }
    } hook_guard{run};

    std::int64_t resume_pos = 0;
    bool superseded = !run.act([&] {
        if (fs::exists(task.filepath)) {
            resume_pos = static_cast<std::int64_t>(fs::file_size(task.filepath));
            set_file_writable(task.filepath);
        }
        std::lock_guard lock(_lock);
        if (failed_checks_.count(task.filepath)) resume_pos = 0;
    });
    if (superseded) return AttemptEnd::superseded;
    switch (hash_file_prefix(run, resume_pos)) {
        case PrefixHashEnd::ready: break;
        case PrefixHashEnd::stopped: return AttemptEnd::stopped;
        case PrefixHashEnd::superseded: return AttemptEnd::superseded;
    }

    const std::string url = task.url();
    session.set_url(url);
    session.set_proxies(proxies, url);
    session.set_headers(_get_headers(resume_pos));
    session.set_timeout(timeout);

    bool stopped = false;
    bool already_complete = false;
    std::string error_status;
    std::exception_ptr failure;  // not the HTTP client's: reported once, mark unchanged
    auto last_report = options_.clock();
    std::int64_t last_reported_size = 0;

    // What the servers state now wins over what a restored record carried.
    auto note_stated_digest = [&] {
        const std::string stated = quorlin::stated_sha256(session.final_answer(), session.redirect_answers(), HUB_HOST);
        if (!stated.empty()) task.set_expected_sha256(stated);
    };

    session.on_headers = [&]() -> bool {
        try {
            const long code = session.response_code();
            if (code >= 400) {
                // A partial file that already holds everything: the server
                // refuses the range and names a total equal to what we have.
                if (code == 416 && resume_pos > 0 && content_range_total(session.header("content-range")) == resume_pos) {
                    already_complete = true;
                    note_stated_digest();
                } else {
                    error_status = "The requested URL returned error: " + std::to_string(code);
                }
                return false;
            }
            const bool resuming = resume_pos > 0 && code == 206;
            if (!resuming) resume_pos = 0;
            std::int64_t total = 0;
            if (session.has_header("content-length")) {
                const std::string value = session.header("content-length");
                const auto length = parse_whole_number(value);
                if (!length) throw std::runtime_error("Content-Length 无效: '" + value + "'");
                total = *length + resume_pos;
            }
            superseded = !run.act([&] {
                note_stated_digest();
                Sha256& hash = run.file_hash_unlocked();
                if (!resuming) hash.reset();
                task.total_size = total;
                task.status = TaskStatus::downloading;
                run.status_unlocked("下载中");
                task.downloaded_size = resume_pos;
                last_report = options_.clock();
                last_reported_size = resume_pos;
                file.open(task.filepath, resuming);
                if (!resuming) {
                    std::lock_guard lock(_lock);
                    failed_checks_.erase(task.filepath);
                }
                file.hash_into(&hash);
                run.set_flush_hook([&file] { file.flush(); });
            });
            return !superseded;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    };

    const size_t chunk_size = static_cast<size_t>(task.chunk_size);
    session.on_body = [&](const char* data, size_t size) -> bool {
        try {
            for (size_t offset = 0; offset < size;) {
                const size_t n = std::min(chunk_size, size - offset);
                if (task.is_stopped()) {
                    superseded = !run.act([&] {
                        file.close();
                        task.status = TaskStatus::stopped;
                        run.status_unlocked("已停止");
                        set_file_readonly(task.filepath);
                    });
                    stopped = !superseded;
                    return false;
                }
                if (task.is_paused() && !run.act([&] { file.flush(); })) {
                    superseded = true;
                    return false;
                }
                if (!run.wait_at_gate()) {
                    superseded = true;
                    return false;
                }
                session.note_activity();
                superseded = !run.act([&] {
                    file.append(data + offset, n);
                    const std::int64_t done = task.downloaded_size += static_cast<std::int64_t>(n);
                    const auto now = options_.clock();
                    if (now - last_report >= kReportInterval) {
                        const double elapsed = std::chrono::duration<double>(now - last_report).count();
                        const double speed = static_cast<double>(done - last_reported_size) / elapsed;
                        const std::int64_t total = task.total_size;
                        task.speed = speed;
                        task.eta = (total > 0 && speed > 0) ? static_cast<double>(total - done) / speed : 0.0;
                        run.progress_unlocked();
                        last_report = now;
                        last_reported_size = done;
                    }
                });
                if (superseded) return false;
                offset += n;
            }
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    };

    auto fail_from_client = [&](const std::string& message) {
        run.act([&] {
            try {
                file.close();
            } catch (const std::exception&) {
                // The next attempt resumes from whatever did reach the file.
            }
            task.status = TaskStatus::error;
            task.set_error_message(message);
            run.status_unlocked("错误: " + message);
            set_file_readonly(task.filepath);
        });
    };

    try {
        session.perform();
    } catch (const HttpError& e) {
        fail_from_client(e.what());
        throw;
    }
    if (failure) std::rethrow_exception(failure);
    if (superseded) return AttemptEnd::superseded;
    if (stopped) return AttemptEnd::stopped;
    if (!error_status.empty()) {
        fail_from_client(error_status);
        throw HttpError(error_status, FailureKind::other, false);
    }

    AttemptEnd end = AttemptEnd::ended_short;
    superseded = !run.act([&] {
        file.close();
        if (already_complete) {
            task.total_size = resume_pos;
            task.downloaded_size = resume_pos;
        }
        if (task.downloaded_size < task.total_size) return;
        const DigestCheck check = settle_file_digest(run);
        if (check == DigestCheck::failed && already_complete) {
            // A whole file on disk that is not the stated one (it failed its
            // check before, or was changed): no resume can mend it.
            quorlin::print_line("SHA-256 不符，从头重新下载: " + task.filename);
            fs::resize_file(task.filepath, 0);
            run.file_hash_unlocked().reset();
            task.digest_check = DigestCheck::not_done;
            return;
        }
        if (check == DigestCheck::failed) {
            {
                std::lock_guard lock(_lock);
                failed_checks_.insert(task.filepath);
            }
            end = AttemptEnd::check_failed;
            task.status = TaskStatus::error;
            task.set_error_message("SHA-256 校验失败");
            run.status_unlocked("错误: SHA-256 校验失败");
            set_file_readonly(task.filepath);
            return;
        }
        end = AttemptEnd::completed;
        task.status = TaskStatus::completed;
        task.speed = 0.0;
        task.eta = 0.0;
        run.status_unlocked(check == DigestCheck::passed ? "完成 (SHA-256 已校验)" : "完成");
        run.progress_unlocked();
    });
    if (superseded) return AttemptEnd::superseded;
    return end;
}
