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
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/cli_options.h"
#include "cli/event_log.h"
#include "cli/exit_status.h"
#include "cli/progress_printer.h"
#include "common/display_format.h"
#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "session/address_list.h"
#include "session/download_book.h"
#include "session/download_queue.h"
#include "session/model_folder.h"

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

bool DownloadRunner::_read_list(const CliOptions& options, std::vector<Request>& requests) {
    std::string text;
    if (options.input_file == "-") {
        std::ostringstream in;
        in << std::cin.rdbuf();
        text = in.str();
    } else {
        std::ifstream in(options.input_file, std::ios::binary);
        if (!in) {
            printer_.error("quorlin-dl: 无法读取地址列表 " + options.input_file + ": " + std::strerror(errno));
            return false;
        }
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    const AddressList list = parse_input_list(text, {HUB_HOST, config_.get_mirror_url()});
    const std::string shown = options.input_file == "-" ? "标准输入" : options.input_file;
    for (const ListProblem& problem : list.problems) {
        printer_.error("quorlin-dl: " + shown + " " + problems_text({problem}));
    }
    bad_lines_ = list.problems.size();
    for (const ListEntry& entry : list.entries) {
        requests.push_back({entry.address, entry.dir, entry.out, entry.sha256});
    }
    return true;
}

int DownloadRunner::_create_jobs(const CliOptions& options) {
    std::vector<Request> requests;
    for (const std::string& address : options.addresses)
        requests.push_back({address, "", options.out_name, options.checksum});
    if (!options.input_file.empty() && !_read_list(options, requests)) return exit_status::usage;
    if (requests.empty()) {
        printer_.error("quorlin-dl: 列表中没有可下载的地址");
        return bad_lines_ > 0 ? exit_status::generic : exit_status::usage;
    }

    // Folders as records keep them: the window reads records from wherever
    // it was started, so never a relative one.
    std::map<std::string, std::string> folders;  // as given -> absolute and created
    int folder_status = exit_status::generic;
    auto folder_for = [&](const std::string& given) -> std::string {
        auto it = folders.find(given);
        if (it != folders.end()) return it->second;
        std::string folder = given.empty() ? options.folder : given;
        try {
            if (folder.empty()) folder = config_.get_download_path();
            folder = fs::absolute(folder).lexically_normal().string();
            fs::create_directories(folder);
        } catch (const fs::filesystem_error& e) {
            const DownloadOutcome outcome = failed_outcome(e);
            printer_.error("无法创建下载文件夹，" + outcome.reason);
            folder_status = std::max(exit_status::generic, exit_status_for(outcome.failure));
            return {};
        }
        return folders[given] = folder;
    };

    const bool model_folders = config_.get_model_folders();
    // Two addresses for one file would have two transfers write one file.
    std::map<std::string, std::string> address_of_file;
    std::vector<std::pair<std::string, std::string>> placed;  // folder and key of each request
    for (const Request& request : requests) {
        const std::string folder = folder_for(request.folder);
        if (folder.empty()) return folder_status;
        std::string key;
        try {
            key = download_file_key(engine_, request.address, request.name, model_folders);
        } catch (const std::invalid_argument& e) {
            printer_.error(std::string("quorlin-dl: ") + e.what());
            return exit_status::usage;
        }
        const std::string file = (fs::path(folder) / key).lexically_normal().string();
        auto [it, fresh] = address_of_file.emplace(file, request.address);
        if (!fresh) {
            printer_.error("quorlin-dl: 两个地址会保存为同一个文件 " + key + ": " + it->second + " 和 " + request.address);
            return exit_status::usage;
        }
        placed.emplace_back(folder, key);
    }

    const auto records = config_.get_unfinished_downloads();
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request& request = requests[i];
        const auto& [folder, key] = placed[i];
        Job job;
        job.address = request.address;
        try {
            job.task = engine_.create_task(request.address, folder, key);
        } catch (const std::invalid_argument& e) {
            printer_.error(std::string("quorlin-dl: ") + e.what());
            return exit_status::usage;
        } catch (const std::exception& e) {
            const DownloadOutcome outcome = failed_outcome(e);
            if (!outcome.detail.empty()) events_.add("创建下载任务失败: " + outcome.detail);
            printer_.error("创建下载任务失败: " + outcome.reason);
            return std::max(exit_status::generic, exit_status_for(outcome.failure));
        }
        job.task->set_original_url(request.address);
        for (const UnfinishedRecord& record : records) {
            if (record.filename != job.task->filename || record.save_path != folder) continue;
            job.earlier_record_url = record.url;
            // A server may state the digest only on its whole answer, never on a resume.
            job.task->set_expected_sha256(record.sha256);
            job.task->set_validator({record.etag, record.last_modified});
        }
        // The digest the user gave (a list's sha256=, --checksum) is the one the file must match.
        if (!request.sha256.empty()) job.task->set_required_sha256(request.sha256);
        jobs_.push_back(std::move(job));
    }
    return 0;
}

int DownloadRunner::run(const CliOptions& options) {
    overwrite_ = options.overwrite;
    continue_existing_ = options.continue_existing;
    if (const int code = _create_jobs(options); code != 0) return code;

    DownloadQueue queue(std::max(1, options.jobs),
                        [this](const std::shared_ptr<DownloadTask>& task, bool, DownloadQueue::Done done) {
                            for (Job& job : jobs_) {
                                if (job.task == task) _launch(job, std::move(done));
                            }
                        });
    // Queued in the order given; the queue starts -j of them.
    for (Job& job : jobs_) queue.add(job.task);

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
    if (signal != 0) {
        queue.hold();
        _pause_all_and_exit(signal);
    }
    // Every job has finished, so no thread is added any more.
    for (std::thread& thread : threads_) thread.join();

    printer_.clear();
    size_t failed = 0;
    int status = exit_status::success;
    for (const Job& job : jobs_) {
        if (job.ok) continue;
        ++failed;
        status = worst_exit_status(status, job.exit_status);
        printer_.error(job.task->filename + ": 下载失败: " + job.failure);
    }
    // -q: the table only when something went wrong.
    if (!options.input_file.empty() && (!options.quiet || failed > 0 || bad_lines_ > 0)) _print_summary();
    // A list line that could not be used counts as a failed file.
    if (bad_lines_ > 0) status = worst_exit_status(status, exit_status::generic);
    if (failed == 0 && bad_lines_ == 0) {
        // -q: nothing at all on standard output when everything succeeded.
        if (!options.quiet) printer_.result("全部完成: " + std::to_string(jobs_.size()) + " 个文件");
        return exit_status::success;
    }
    std::string summary =
        failed == 0 ? "全部完成: " + std::to_string(jobs_.size()) + " 个文件"
                    : std::to_string(failed) + " 个文件下载失败，" + std::to_string(jobs_.size() - failed) + " 个完成";
    if (bad_lines_ > 0) summary += "；列表中有 " + std::to_string(bad_lines_) + " 行无法使用";
    if (options.quiet) {
        printer_.error(summary);
    } else {
        printer_.result(summary);
    }
    return status;
}

void DownloadRunner::_launch(Job& job, std::function<void(std::optional<TaskStatus>)> done) {
    std::lock_guard lock(mutex_);
    job.started = true;
    threads_.emplace_back([this, &job, done = std::move(done)] {
        try {
            _run_job(job);
        } catch (const std::exception& e) {
            // Nothing may escape a thread; a store or log failure ends this file only.
            job.ok = false;
            job.failure = e.what();
            job.exit_status = exit_status::generic;
        }
        // The next file takes the slot before this one counts as finished,
        // so when the last one finishes every thread has been started.
        done(run_end_of(*job.task));
        {
            std::lock_guard lock(mutex_);
            job.finished = true;
            ++finished_jobs_;
        }
        changed_.notify_all();
    });
}

void DownloadRunner::_print_summary() const {
    std::vector<std::array<std::string, 3>> rows;
    rows.push_back({"文件", "大小", "结果"});
    for (const Job& job : jobs_) {
        const DownloadTask& task = *job.task;
        std::int64_t size = task.total_size;
        if (size <= 0) size = size_on_disk(task);
        const std::string result = job.ok                                ? "完成"
                                   : task.status == TaskStatus::stopped ? "已停止"
                                                                        : "失败: " + job.failure;
        rows.push_back({task.filename, quorlin::format_size(size), result});
    }
    int widths[2] = {0, 0};
    for (const auto& row : rows) {
        for (size_t c = 0; c < 2; ++c) widths[c] = std::max(widths[c], ProgressPrinter::columns(row[c]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < 2; ++c) {
            line += row[c] + std::string(static_cast<size_t>(widths[c] - ProgressPrinter::columns(row[c]) + 2), ' ');
        }
        printer_.result(line + row[2]);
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
    DownloadBook(config_).started(task, job.address);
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
    if (const std::string line = digest_log_line(task); !line.empty()) events_.add(line);
    DownloadBook(config_).ended(task, job.address, job.earlier_record_url);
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
        DownloadBook(config_).paused(task);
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
