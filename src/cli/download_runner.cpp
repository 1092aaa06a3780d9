#include "cli/download_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "cli/cli_options.h"
#include "cli/event_log.h"
#include "cli/exit_status.h"
#include "cli/progress_printer.h"
#include "common/display_format.h"
#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::int64_t size_on_disk(const DownloadTask& task) {
    std::error_code ec;
    const auto size = fs::file_size(task.filepath, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

DownloadRunner::DownloadRunner(ConfigManager& config, QuorlinDownloader& engine, EventLog& events,
                               ProgressPrinter& printer)
    : config_(config), engine_(engine), events_(events), printer_(printer) {}

DownloadRunner::~DownloadRunner() = default;

void DownloadRunner::_log(const std::string& message) {
    events_.add(message);
    printer_.note(message);
}

int DownloadRunner::_create_jobs(const CliOptions& options) {
    // Two addresses for one file name would have two transfers write one file.
    std::map<std::string, std::string> address_of_name;
    for (const std::string& address : options.addresses) {
        const std::string name = engine_.task_filename(address, options.out_name);
        auto [it, fresh] = address_of_name.emplace(name, address);
        if (!fresh) {
            printer_.error("quorlin-dl: 两个地址会保存为同一个文件 " + name + ": " + it->second + " 和 " + address);
            return exit_status::usage;
        }
    }

    std::string folder = options.folder;
    try {
        if (folder.empty()) folder = config_.get_download_path();
        // Records keep the folder, and the window reads them from wherever it
        // was started: never store a relative one.
        folder = fs::absolute(folder).lexically_normal().string();
        fs::create_directories(folder);
    } catch (const fs::filesystem_error& e) {
        const DownloadOutcome outcome = failed_outcome(e);
        printer_.error("无法创建下载文件夹，" + outcome.reason);
        return std::max(exit_status::generic, exit_status_for(outcome.failure));
    }

    const auto records = config_.get_unfinished_downloads();
    for (const std::string& address : options.addresses) {
        Job job;
        job.address = address;
        try {
            job.task = engine_.create_task(address, folder, options.out_name);
        } catch (const std::invalid_argument& e) {
            printer_.error(std::string("quorlin-dl: ") + e.what());
            return exit_status::usage;
        } catch (const std::exception& e) {
            const DownloadOutcome outcome = failed_outcome(e);
            if (!outcome.detail.empty()) events_.add("创建下载任务失败: " + outcome.detail);
            printer_.error("创建下载任务失败: " + outcome.reason);
            return std::max(exit_status::generic, exit_status_for(outcome.failure));
        }
        job.task->set_original_url(address);
        for (const UnfinishedRecord& record : records) {
            if (record.filename != job.task->filename || record.save_path != folder) continue;
            job.earlier_record_url = record.url;
            // A server may state the digest only on its whole answer, never on a resume.
            job.task->set_expected_sha256(record.sha256);
            job.task->set_validator({record.etag, record.last_modified});
        }
        if (!options.checksum.empty()) job.task->set_required_sha256(options.checksum);
        jobs_.push_back(std::move(job));
    }
    return 0;
}

int DownloadRunner::run(const CliOptions& options) {
    overwrite_ = options.overwrite;
    continue_existing_ = options.continue_existing;
    if (const int code = _create_jobs(options); code != 0) return code;

    std::vector<std::thread> workers;
    const size_t count = std::min(jobs_.size(), static_cast<size_t>(std::max(1, options.jobs)));
    for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { _worker(); });

    int signal = 0;
    {
        std::unique_lock lock(mutex_);
        while (finished_jobs_ < jobs_.size() && interrupt_signal_ == 0) {
            changed_.wait_for(lock, ProgressPrinter::kTerminalInterval);
            lock.unlock();
            printer_.tick();
            lock.lock();
        }
        signal = interrupt_signal_;
    }
    if (signal != 0) _pause_all_and_exit(signal);
    for (std::thread& worker : workers) worker.join();

    printer_.clear();
    size_t failed = 0;
    int status = exit_status::success;
    for (const Job& job : jobs_) {
        if (job.ok) continue;
        ++failed;
        status = worst_exit_status(status, job.exit_status);
        printer_.error(job.task->filename + ": 下载失败: " + job.failure);
    }
    if (failed == 0) {
        // -q: nothing at all on standard output when everything succeeded.
        if (!options.quiet) printer_.result("全部完成: " + std::to_string(jobs_.size()) + " 个文件");
        return exit_status::success;
    }
    const std::string summary =
        std::to_string(failed) + " 个文件下载失败，" + std::to_string(jobs_.size() - failed) + " 个完成";
    if (options.quiet) {
        printer_.error(summary);
    } else {
        printer_.result(summary);
    }
    return status;
}

void DownloadRunner::_worker() {
    for (;;) {
        Job* job = nullptr;
        {
            std::lock_guard lock(mutex_);
            // After an interrupt nothing new starts: the main thread pauses
            // what runs and ends the process.
            if (interrupt_signal_ != 0 || next_job_ >= jobs_.size()) return;
            job = &jobs_[next_job_++];
            job->started = true;
        }
        try {
            _run_job(*job);
        } catch (const std::exception& e) {
            // Nothing may escape a thread; a store or log failure ends this file only.
            job->ok = false;
            job->failure = e.what();
            job->exit_status = exit_status::generic;
        }
        {
            std::lock_guard lock(mutex_);
            job->finished = true;
            ++finished_jobs_;
        }
        changed_.notify_all();
    }
}

bool DownloadRunner::_settle_existing_file(Job& job) {
    DownloadTask& task = *job.task;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(task.filepath, error))) return true;
    if (overwrite_) {
        task.set_may_replace(true);
        return true;
    }
    if (continue_existing_ || !job.earlier_record_url.empty() ||
        is_own_partial_file(config_, task.save_path, task.filename, job.address)) {
        task.set_may_resume(true);
        return true;
    }
    job.ok = false;
    job.failure = "已有同名文件 " + task.filepath +
                  "，它不是本程序下载的，没有改动它。要替换它请加 --overwrite，要把它当作未完成的下载继续请加 --continue";
    DownloadOutcome outcome;
    outcome.end = DownloadEnd::failed;
    outcome.failure = DownloadFailure::name_clash;
    outcome.reason = job.failure;
    task.set_outcome(outcome);
    job.exit_status = exit_status_for(outcome.failure);
    events_.add(task.filename + ": 错误: " + job.failure);
    printer_.status(task, "错误: " + job.failure);
    return false;
}

void DownloadRunner::_run_job(Job& job) {
    DownloadTask& task = *job.task;
    if (!_settle_existing_file(job)) return;
    if (!job.earlier_record_url.empty()) {
        config_.update_unfinished_download_status(job.earlier_record_url, "downloading");
        _log("继续下载: " + task.filename);
    } else {
        _log("开始下载: " + task.filename);
    }
    config_.add_download_history(job.address, task.filename, "downloading", record_folder(task.save_path));
    printer_.add(job.task);
    const bool ok = engine_.download(task, {}, [this, &job](DownloadTask&, const std::string& text) {
        _on_status(job, text);
    });
    printer_.remove(task);
    const DownloadOutcome outcome = task.outcome();
    job.ok = ok && task.has_outcome() && outcome.is_complete();
    if (job.ok) {
        printer_.note("已保存到 " + task.filepath);
        return;
    }
    job.failure = outcome.reason.empty() ? "未完成" : outcome.reason;
    job.exit_status = std::max(exit_status::generic, exit_status_for(outcome.failure));
}

void DownloadRunner::_on_status(Job& job, const std::string& text) {
    DownloadTask& task = *job.task;
    // The engine set the outcome (and settled the digest) before an end text.
    const bool is_end = task.has_outcome();
    const DownloadOutcome outcome = is_end ? task.outcome() : DownloadOutcome{};
    events_.add(task.filename + ": " + text + (outcome.detail.empty() ? "" : " (" + outcome.detail + ")"));
    printer_.status(task, text);
    if (!is_end) return;
    const std::string end_status = history_status(outcome);
    if (const std::string line = digest_log_line(task); !line.empty()) events_.add(line);
    config_.add_download_history(job.address, task.filename, end_status, record_folder(task.save_path));
    config_.remove_unfinished_download(task.url());
    // An earlier run's record may sit under another address (a mirror or a
    // resolved one); this file's transfer has ended either way.
    if (!job.earlier_record_url.empty() && job.earlier_record_url != task.url()) {
        config_.remove_unfinished_download(job.earlier_record_url);
    }
}

void DownloadRunner::interrupt(int signal) {
    {
        std::lock_guard lock(mutex_);
        interrupt_signal_ = signal;
    }
    changed_.notify_all();
}

void DownloadRunner::_pause_all_and_exit(int signal) {
    // As closing the window does: only transfers that are receiving data are
    // paused and recorded; one still connecting or waiting to retry ends with
    // the process, its partial file resumable all the same.
    std::vector<bool> started, finished;
    {
        std::lock_guard lock(mutex_);
        for (const Job& job : jobs_) {
            started.push_back(job.started);
            finished.push_back(job.finished);
        }
    }
    std::vector<Job*> running;
    for (size_t i = 0; i < jobs_.size(); ++i) {
        if (started[i] && jobs_[i].task->status == TaskStatus::downloading) running.push_back(&jobs_[i]);
    }
    if (!running.empty()) _log("正在暂停 " + std::to_string(running.size()) + " 个下载任务...");
    for (Job* job : running) {
        DownloadTask& task = *job->task;
        task.pause();
        const Validator validator = task.validator();
        config_.add_unfinished_download(task.url(), task.filename, task.save_path, "paused", job->address,
                                        task.expected_sha256(), task.total_size, validator.etag, validator.last_modified);
        _log("暂停下载: " + task.filename);
    }

    // A paused worker writes out its buffer when its next piece arrives and
    // then waits at the gate; wait for every counted byte to be on disk. A
    // server that went quiet gets a few seconds, then the file stays a shorter
    // clean prefix.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (Job* job : running) {
        const DownloadTask& task = *job->task;
        while (std::chrono::steady_clock::now() < deadline && task.status == TaskStatus::paused) {
            const std::int64_t counted = task.downloaded_size;
            if (size_on_disk(task) == counted && task.downloaded_size == counted) break;
            std::this_thread::sleep_for(20ms);
        }
    }

    printer_.clear();
    for (size_t i = 0; i < jobs_.size(); ++i) {
        const Job& job = jobs_[i];
        const DownloadTask& task = *job.task;
        std::string state;
        if (!started[i]) {
            state = "未开始";
        } else if (finished[i]) {
            state = job.ok ? "完成" : "下载失败: " + job.failure;
        } else {
            const std::int64_t done = size_on_disk(task);
            const std::int64_t total = task.total_size;
            state = task.status == TaskStatus::paused ? "已暂停，已下载 " : "未完成，已下载 ";
            state += quorlin::format_size(done);
            if (total > 0) {
                char percent[32];
                std::snprintf(percent, sizeof percent, " (%.1f%%)", static_cast<double>(done) * 100.0 / total);
                state += " / " + quorlin::format_size(total) + percent;
            }
        }
        printer_.result(job.task->filename + ": " + state);
    }
    printer_.result("已中断。再次运行同一命令即可从已下载的部分继续。");

    // Workers still sit at the pause gate or in the network; they end with
    // the process. The event log is written by a thread of its own, which
    // would end with the process too; the store's lock makes sure no
    // settings save is cut in half.
    events_.flush();
    std::fflush(stdout);
    auto guard = config_.lock();
    std::_Exit(128 + signal);
}
