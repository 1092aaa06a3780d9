// The owner of downloads: its list, the user's actions on one download
// (pause, resume, stop, remove), and what its views read.
#include "session/download_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <variant>

#include "common/thread_priority.h"
#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "downloader/transfer/writer_lock.h"
#include "session/connection_tests.h"
#include "session/download_book.h"
#include "session/download_state.h"
#include "session/ledger_import.h"
#include "downloader/http/stated_digest.h"
#include "downloader/transfer/task_files.h"
#include "session/manager_parts.h"
#include "session/model_folder.h"
#include "session/strand.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace manager_parts;


DownloadManager::DownloadManager(ConfigManager& config, QuorlinDownloader& engine, Listener listener, int limit)
    : config_(config), engine_(engine), listener_(std::move(listener)), strand_(std::make_unique<Strand>()) {
    std::string warning;
    ledger_ = open_ledger(config_, warning);
    if (!warning.empty()) log(warning);
    lists_ = std::make_unique<LedgerLists>(*ledger_);
    config_.share_lists(lists_.get());
    queue_ = std::make_unique<DownloadQueue>(
        limit, [this](const std::shared_ptr<DownloadTask>& task, bool is_resume,
                      DownloadQueue::Done done) { launch(task, is_resume, std::move(done)); },
        [this](const BatchResult& result) {
            if (listener_.batch_end) listener_.batch_end(result);
        });
}

DownloadManager::~DownloadManager() {
    queue_->hold();
    // The front end paused and settled what it wanted kept; what still runs
    // is stopped where it stands, with nobody left to report to. A stop
    // reaches a run within a fraction of a second, wherever it waits.
    strand_->call([&] {
        flush_held_history(true);
        alive_ = false;
        for (auto& [key, run] : runs_) {
            if (run.id != 0) run.task->stop();
            if (run.pending) std::exchange(run.pending, std::nullopt)->done(std::nullopt);
        }
    });
    // Each run tells the strand it returned; nothing new starts any more.
    {
        std::unique_lock lock(running_mutex_);
        running_changed_.wait(lock, [this] { return running_.empty(); });
    }
    strand_->call([this] { join_ended(); });
    strand_->close();
    config_.share_lists(nullptr);
}

void DownloadManager::join_ended() {
    // They have returned from their work, or are about to.
    for (auto& thread : ended_) {
        if (thread.joinable()) thread.join();
    }
    ended_.clear();
}

void DownloadManager::overtake(const DownloadTask& task) {
    const auto it = runs_.find(&task);
    if (it == runs_.end() || !it->second.pending) return;
    std::exchange(it->second.pending, std::nullopt)->done(std::nullopt);
    if (it->second.id == 0) runs_.erase(it);
}

void DownloadManager::log(const std::string& line, Listener::Line kind) const {
    if (!listener_.log) return;
    // The add's lines come from the caller's thread; the listener hears
    // everything on the strand, in order.
    strand_->call([&] { listener_.log(line, kind); });
}

void DownloadManager::state_changed(const std::shared_ptr<DownloadTask>& task) const {
    if (listener_.status) listener_.status(task, status_field_text(*task), false);
}

void DownloadManager::history_changed() const {
    if (listener_.history_changed) listener_.history_changed();
}

DownloadManager::Entry* DownloadManager::entry_of(const DownloadTask& task) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry->task.get() == &task) return entry.get();
    }
    return nullptr;
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::tasks() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<DownloadTask>> out;
    for (const auto& entry : entries_) out.push_back(entry->task);
    return out;
}

std::shared_ptr<DownloadTask> DownloadManager::find(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry->task->filepath == path) return entry->task;
    }
    return nullptr;
}

std::shared_ptr<DownloadTask> DownloadManager::busy_task(const std::string& path) const {
    for (const auto& task : tasks()) {
        if (task->filepath == path && (is_active(task->status) || is_running(*task))) return task;
    }
    return nullptr;
}

std::unordered_set<std::string> DownloadManager::busy_paths() const {
    std::unordered_set<std::string> busy;
    for (const auto& task : tasks()) {
        if (is_active(task->status) || is_running(*task)) busy.insert(task->filepath);
    }
    return busy;
}

bool DownloadManager::is_running(const DownloadTask& task) const {
    std::lock_guard lock(running_mutex_);
    return running_.count(&task) > 0;
}

size_t DownloadManager::running_workers() const {
    std::lock_guard lock(running_mutex_);
    return running_.size();
}

bool DownloadManager::wait_workers(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(running_mutex_);
    return running_changed_.wait_for(lock, timeout, [this] { return running_.empty(); });
}

std::string DownloadManager::connection_test_target() const { return ::connection_test_target(engine_); }

std::string DownloadManager::file_key(const Request& request, bool model_folders) const {
    return checked_file_name(
        download_file_key(read_download_address(request.address, engine_.address_rules()), request.name, model_folders));
}

std::string DownloadManager::target_path(const Request& request, bool model_folders) const {
    const std::string key = file_key(request, model_folders);
    // Where the file lands is said without making the folder.
    const std::string folder = record_folder(request.folder.empty() ? config_.download_path_setting() : request.folder);
    return (fs::path(folder) / key).string();
}

void DownloadManager::pause(const std::shared_ptr<DownloadTask>& task) {
    strand_->call([&] {
        // A pause that comes after the end (a click as the file completed)
        // changes nothing: a finished file is never fetched again by 继续.
        if (task->status != TaskStatus::pending && task->status != TaskStatus::downloading) return;
        // A waiting row leaves the line; a running one gives its slot to the next.
        const bool waiting = queue_->withdraw(*task);
        // A launch still waiting for the last run to return does not start.
        overtake(*task);
        // The record first: the run ends on its own thread as soon as it sees
        // the pause and then tells the record what the file holds; written
        // after that, the record would go back to what the file held before.
        record_paused(task, waiting);
        task->pause();
        apply_state(*task, {StateEvent::paused});
        if (!waiting) queue_->release(*task);
        state_changed(task);
        // The history now says 已暂停 where it said 下载中.
        if (!waiting) history_changed();
        log("暂停下载: " + task->filename);
    });
}

void DownloadManager::resume(const std::shared_ptr<DownloadTask>& task) {
    strand_->call([&] {
        if (task->status != TaskStatus::paused) return;
        log("继续下载: " + task->filename);
        // Waits as "等待中" while every slot is taken; `launch` resumes it.
        apply_state(*task, {StateEvent::queued});
        queue_->add(task, true);
        if (task->status == TaskStatus::pending) state_changed(task);
    });
}

void DownloadManager::end_here(const std::shared_ptr<DownloadTask>& task, DownloadOutcome outcome) {
    apply_state(*task, {StateEvent::ended, outcome.end});
    task->set_outcome(std::move(outcome));
    const std::string text = status_field_text(*task);
    log(task->filename + ": " + text, Listener::Line::status);
    state_changed(task);
    record_end(*task);
    history_changed();
    if (listener_.ended) listener_.ended(task);
    forget_if_held(task);
}

void DownloadManager::stop(const std::shared_ptr<DownloadTask>& task) {
    strand_->call([&] {
        const bool waiting = queue_->withdraw(*task);
        task->stop();
        DownloadBook(config_).stopped(*task);
        log("停止下载: " + task->filename);
        // Its run (or the launch waiting for the last one) reports "已停止".
        if (!waiting && runs_.count(task.get())) return;
        // No worker will ever report for a row still waiting its turn, or for a
        // restored row that was never resumed: it ends here.
        DownloadOutcome outcome;
        outcome.end = DownloadEnd::stopped;
        end_here(task, outcome);
    });
}

void DownloadManager::remove(const std::shared_ptr<DownloadTask>& task) { remove(std::vector{task}); }

void DownloadManager::remove(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    if (tasks.empty()) return;
    strand_->call([&] {
        std::unordered_set<const DownloadTask*> gone;
        std::unordered_set<std::string> paths;
        for (const auto& task : tasks) {
            remove_here(task);
            gone.insert(task.get());
            paths.insert(task->filepath);
        }
        {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [&](const auto& e) { return gone.count(e->task.get()) > 0; });
        }
        leave_groups(paths);
        history_changed();
    });
}

void DownloadManager::remove_here(const std::shared_ptr<DownloadTask>& task) {
    queue_->withdraw(*task);
    overtake(*task);
    // A run under way holds the file as its own.
    const bool was_running = has_run(*task);
    task->stop();
    bool another_writes = false;
    try {
        if (exists_at(task->write_path())) {
            another_writes = other_writer_of(task->write_path()).has_value();
            if (another_writes) {
                // Its download goes on there: the file and its row are its own.
                log("保留正被另一个下载任务写入的文件: " + task->filename + ".part");
            } else if (task->is_adopted() && !task->has_appended()) {
                // The user's file, which they said to continue: it goes back
                // under its own name untouched.
                if (!exists_at(task->filepath)) fs::rename(task->write_path(), task->filepath);
                log("保留不是本任务写入的文件: " + task->filename);
            } else if (was_running || file_is_own(*task)) {
                remove_part_file(*task);
                log(exists_at(task->filepath) ? "删除未完成的替换文件: " + task->filename + ".part（原有的 " +
                                                    task->filename + " 保持不变）"
                                              : "删除未完成文件: " + task->filename);
            } else {
                // Someone else's file under the .part name, or one that
                // changed since the program wrote it.
                log("保留不是本任务写入的文件: " + task->filename + ".part");
            }
        } else if (task->status == TaskStatus::completed) {
            log("保留已完成文件: " + task->filename);
        }
    } catch (const std::exception& e) {
        log("删除文件失败 " + task->filename + ": " + e.what());
    }
    write_ledger([&] {
        const auto row = ledger_->find(task->filepath);
        if (row && is_partial_state(row->state) && !another_writes) ledger_->remove(task->filepath);
    });
    DownloadBook(config_).removed(*task);
    log("移除任务: " + task->filename);
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::forget_finished() {
    return strand_->call([&] { return forget_finished_here(); });
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::forget_finished_here() {
    // A run records the end after the task reads "completed": its download
    // is forgotten only once that record is written.
    std::vector<std::shared_ptr<DownloadTask>> gone =
        forgettable([this](const DownloadTask& task) { return runs_.count(&task) > 0; });
    if (gone.empty()) return gone;
    std::unordered_set<const DownloadTask*> forgotten;
    std::unordered_set<std::string> paths;
    for (const auto& task : gone) {
        forgotten.insert(task.get());
        paths.insert(task->filepath);
    }
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& e) { return forgotten.count(e->task.get()) > 0; });
    }
    leave_groups(paths);
    log("已清除 " + std::to_string(gone.size()) + " 个已完成的任务（文件保留）");
    return gone;
}
