#include "session/download_manager.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <variant>

#include "common/thread_priority.h"
#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "downloader/transfer/writer_lock.h"
#include "session/connection_tests.h"
#include "session/download_book.h"
#include "session/model_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ten steps of nice give the UI thread about nine times a worker's share of
// a saturated CPU, while workers still take all of an idle one.
constexpr int kWorkerNiceSteps = 10;

bool is_active(TaskStatus status) {
    return status == TaskStatus::pending || status == TaskStatus::downloading || status == TaskStatus::paused;
}

bool exists_at(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Where a download that replaces the user's file writes until it is complete
// and checked: hidden, beside the target, so the final rename stays on one
// file system.
std::string staging_path(const std::string& filepath) {
    const fs::path path(filepath);
    return (path.parent_path() / ("." + path.filename().string() + ".quorlin-new")).string();
}

bool is_model_file(const std::string& address, const std::string& mirror_host) {
    try {
        return model_file_path(address, mirror_host).has_value();
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Where the next run of a task starts: its own partial file, or nothing (a
// file set aside after a failed check, or one that is not the task's). A
// retry shows this at once rather than the last run's count.
std::int64_t resume_point(const DownloadTask& task) {
    return task.may_resume() ? size_on_disk(task.write_path()) : 0;
}

}  // namespace

// What the manager knows of one download beside its task.
struct DownloadManager::Entry {
    std::shared_ptr<DownloadTask> task;
    Request request;
    bool model_folders = false;
    // The file at the task's write path as the program last wrote it; none
    // while the program has written nothing there.
    std::optional<FileFingerprint> print;
    bool replacing = false;
};

DownloadManager::DownloadManager(ConfigManager& config, QuorlinDownloader& engine, Listener listener, int limit)
    : config_(config), engine_(engine), listener_(std::move(listener)), workers_(std::make_shared<Workers>()) {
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
    const auto all = tasks();
    {
        std::lock_guard lock(workers_->mutex);
        workers_->manager_alive = false;
    }
    for (const auto& task : all) {
        if (is_running(*task)) task->stop();
    }
    // A worker that was handing its slot on as the queue was held may
    // still start one more; it starts nothing once the manager is going,
    // so this ends.
    for (;;) {
        std::map<std::thread::id, std::thread> threads;
        {
            std::lock_guard lock(workers_->mutex);
            threads.swap(workers_->threads);
            workers_->changed.notify_all();
        }
        if (threads.empty()) break;
        for (auto& [id, thread] : threads) thread.join();
    }
}

void DownloadManager::join_ended() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(workers_->mutex);
        for (const auto id : workers_->ended) {
            const auto it = workers_->threads.find(id);
            if (it == workers_->threads.end()) continue;
            done.push_back(std::move(it->second));
            workers_->threads.erase(it);
        }
        workers_->ended.clear();
    }
    // They have returned from their work, or are about to.
    for (auto& thread : done) thread.join();
}

void DownloadManager::overtake(const DownloadTask& task) {
    std::lock_guard lock(workers_->mutex);
    workers_->latest[&task] = ++workers_->next_ticket;
    workers_->changed.notify_all();
}

void DownloadManager::log(const std::string& line, Listener::Line kind) const {
    if (listener_.log) listener_.log(line, kind);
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

bool DownloadManager::is_running(const DownloadTask& task) const {
    std::lock_guard lock(workers_->mutex);
    return workers_->running.count(&task) > 0;
}

size_t DownloadManager::running_workers() const {
    std::lock_guard lock(workers_->mutex);
    size_t total = 0;
    for (const auto& [task, count] : workers_->running) total += static_cast<size_t>(count);
    return total;
}

bool DownloadManager::wait_workers(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(workers_->mutex);
    return workers_->changed.wait_for(lock, timeout, [this] { return workers_->running.empty(); });
}

std::string DownloadManager::connection_test_target() const { return ::connection_test_target(engine_); }

std::string DownloadManager::target_path(const Request& request, bool model_folders) const {
    const std::string key = download_file_key(engine_, request.address, request.name, model_folders);
    const std::string folder = record_folder(request.folder.empty() ? config_.get_download_path() : request.folder);
    return (fs::path(folder) / key).string();
}

DownloadManager::Added DownloadManager::add(const Request& request, const Ask& ask, bool model_folders) {
    using Kind = Refusal::Kind;
    auto refuse = [](Kind kind, std::string message, DownloadFailure failure = DownloadFailure::other) {
        return Added{nullptr, Refusal{kind, failure, std::move(message)}};
    };
    // The task is made first: it checks the address and the name, and
    // makes the folder, before anything at the path is looked at.
    auto create = [&](const std::string& folder, const std::string& key) -> std::variant<std::shared_ptr<DownloadTask>, Added> {
        try {
            return engine_.create_task(request.address, folder, key);
        } catch (const std::invalid_argument& e) {
            return refuse(Kind::bad_input, e.what(), DownloadFailure::bad_address);
        } catch (const std::exception& e) {
            const DownloadOutcome outcome = failed_outcome(e);
            if (!outcome.detail.empty()) log("创建下载任务失败: " + outcome.detail);
            return refuse(Kind::failed, outcome.reason, outcome.failure);
        }
    };
    std::string key;
    std::string folder;
    try {
        key = download_file_key(engine_, request.address, request.name, model_folders);
        folder = record_folder(request.folder.empty() ? config_.get_download_path() : request.folder);
    } catch (const std::invalid_argument& e) {
        return refuse(Kind::bad_input, e.what(), DownloadFailure::bad_address);
    } catch (const std::exception& e) {
        const DownloadError failure = folder_failure(e);
        return refuse(Kind::failed, failure.what(), failure.failure);
    }
    // Two transfers must never write one file.
    // (The workers' lock is never taken under the list's: a worker holds
    // its own while it looks into the list.)
    auto busy_with = [&](const std::string& path) -> std::shared_ptr<DownloadTask> {
        for (const auto& task : tasks()) {
            if (task->filepath == path && (is_active(task->status) || is_running(*task))) return task;
        }
        return nullptr;
    };
    std::string path = (fs::path(folder) / key).lexically_normal().string();
    if (const auto other = busy_with(path)) {
        std::string text = "文件 " + key + " 的下载任务仍在进行中，请先停止或移除该任务";
        // config.json of two models: the usual way into this in a batch.
        if (!model_folders && typed_address(*other) != request.address &&
            is_model_file(request.address, config_.get_mirror_url()))
            text += "（不同模型的同名文件可在设置中勾选“按模型分文件夹”分开保存）";
        return refuse(Kind::busy, text, DownloadFailure::file_busy);
    }

    auto made = create(folder, key);
    if (auto* refused = std::get_if<Added>(&made)) return *refused;
    std::shared_ptr<DownloadTask> task = std::get<std::shared_ptr<DownloadTask>>(made);
    key = task->filename;
    path = task->filepath;

    // What stands there, and what the records say of it.
    TargetFacts facts;
    facts.exists = exists_at(path);
    facts.file = read_fingerprint(path);
    facts.address = request.address;
    std::optional<UnfinishedRecord> unfinished;
    for (const UnfinishedRecord& record : config_.get_unfinished_downloads()) {
        if (record.filename == key && is_same_folder(record.save_path, folder)) {
            unfinished = record;
            facts.unfinished = record_of_file(record);
            break;
        }
    }
    std::optional<HistoryRecord> history;
    for (const HistoryRecord& record : config_.get_download_history()) {
        if (record.filename == key && (record.save_path.empty() || is_same_folder(record.save_path, folder))) {
            history = record;
            facts.history = record_of_file(record);
        }
    }
    facts.legacy_own_partial = is_own_partial_file(config_, folder, key, request.address);
    // A download replacing the user's file, paused in this process, left
    // its bytes under the hidden name: that is what it resumes.
    const TargetDecision decision = decide_target(facts);

    bool may_resume = false;
    bool replacing = false;
    bool adopted = false;
    std::optional<FileFingerprint> print;
    switch (decision.action) {
        case TargetAction::start: break;
        case TargetAction::resume:
        case TargetAction::refresh:
            may_resume = true;
            print = facts.file;
            break;
        case TargetAction::ask: {
            // A file another process is writing right now is nobody's to
            // decide on yet: say so instead of asking.
            try {
                WriterLock probe(path, false);
            } catch (const DownloadError& e) {
                return refuse(Kind::busy, e.what(), e.failure);
            } catch (const std::exception&) {
                // Unreadable: the question (or the run) says more.
            }
            const std::string free_name = free_file_name(folder, key, [&](const std::string& name) {
                return busy_with((fs::path(folder) / name).string()) != nullptr;
            });
            Question question;
            question.path = path;
            question.free_name = free_name;
            question.owner = decision.owner;
            question.text = "下载文件夹中已有同名文件，" + owner_text(decision.owner) + ":\n" + path;
            const Answer answer = ask ? ask(question) : Answer::refuse;
            switch (answer) {
                case Answer::overwrite: replacing = true; break;
                case Answer::rename: {
                    auto renamed = create(folder, free_name);
                    if (auto* refused = std::get_if<Added>(&renamed)) return *refused;
                    task = std::get<std::shared_ptr<DownloadTask>>(renamed);
                    key = task->filename;
                    path = task->filepath;
                    break;
                }
                case Answer::carry_on:
                    may_resume = true;
                    adopted = true;
                    print = facts.file;
                    break;
                case Answer::cancel: return refuse(Kind::declined, "");
                case Answer::refuse: {
                    Added refused = refuse(Kind::clash,
                                           "已有同名文件 " + path + "，" + owner_text(decision.owner) + "，没有改动它",
                                           DownloadFailure::name_clash);
                    refused.refusal->owner = decision.owner;
                    return refused;
                }
            }
            break;
        }
    }

    task->set_original_url(request.address);
    task->set_may_resume(may_resume);
    task->set_adopted(adopted);
    if (replacing) {
        // The user's file stays as it is until the new one is complete and
        // checked; a bad or cut-short download never costs it.
        task->set_write_path(staging_path(task->filepath));
        task->set_may_replace(true);
    }
    if (may_resume && !adopted) {
        // What identified the server's file when the program wrote it: a
        // finished file is asked for with it, so an unchanged one is up to
        // date without a byte fetched.
        if (unfinished) {
            task->set_expected_sha256(unfinished->sha256);
            task->set_validator({unfinished->etag, unfinished->last_modified});
            if (unfinished->total_size >= size_on_disk(path)) task->total_size = unfinished->total_size;
        } else if (history) {
            task->set_validator({history->etag, history->last_modified});
        }
        task->downloaded_size = size_on_disk(path);
    }
    if (!request.sha256.empty()) task->set_required_sha256(request.sha256);

    auto entry = std::make_unique<Entry>();
    entry->task = task;
    entry->request = request;
    entry->request.name = key;
    entry->model_folders = model_folders;
    entry->print = print;
    entry->replacing = replacing;
    {
        std::lock_guard lock(mutex_);
        // An ended download of the same file makes way.
        std::erase_if(entries_, [&](const auto& e) { return e->task->filepath == task->filepath; });
        entries_.push_back(std::move(entry));
    }
    const char* verb = decision.action == TargetAction::refresh && !adopted ? "检查更新: "
                       : may_resume && !replacing                         ? "继续下载: "
                                                                          : "开始下载: ";
    log(verb + task->filename);
    return Added{task, std::nullopt};
}

void DownloadManager::start(const std::vector<std::shared_ptr<DownloadTask>>& tasks) { queue_->add(tasks); }

bool DownloadManager::file_is_own(const DownloadTask& task) const {
    const std::string path = task.write_path();
    if (!exists_at(path)) return true;
    if (task.may_replace()) return true;  // the user said to replace what stands there
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry->task.get() != &task) continue;
        if (!entry->print) return task.is_adopted();
        const auto now = read_fingerprint(path);
        return now && *now == *entry->print;
    }
    return false;
}

void DownloadManager::launch(const std::shared_ptr<DownloadTask>& task, bool is_resume, DownloadQueue::Done done) {
    join_ended();
    // Held until the thread is registered: a manager that is going starts
    // nothing, and its destructor joins every thread registered.
    std::unique_lock lock(workers_->mutex);
    if (!workers_->manager_alive) {
        lock.unlock();
        done(std::nullopt);
        return;
    }
    const std::uint64_t ticket = workers_->latest[task.get()] = ++workers_->next_ticket;
    ++workers_->running[task.get()];
    bool prepared = false;
    bool refused = false;  // it ended before its run, and the batch counts it failed
    // Usually the task's last run has long returned: the row shows at once
    // what this one does. Otherwise the worker looks at the file once that
    // run is over.
    if (!workers_->in_engine.count(task.get())) {
        prepared = true;
        if (!prepare_run(task, is_resume)) refused = true;
    }
    std::thread thread([this, workers = workers_, task, is_resume, ticket, prepared, refused,
                        lower = lower_priority_.load(), done = std::move(done)]() mutable {
        if (lower) quorlin::lower_this_thread_priority(kWorkerNiceSteps);
        const DownloadTask* key = task.get();
        bool runs = false;
        if (!refused) {
            std::unique_lock wait_lock(workers->mutex);
            workers->changed.wait(wait_lock, [&] { return !workers->in_engine.count(key) || !workers->manager_alive; });
            runs = workers->manager_alive && workers->latest[key] == ticket;
            if (runs && !prepared) {
                runs = prepare_run(task, is_resume);
                refused = !runs && workers->manager_alive;
            }
            if (runs) workers->in_engine.insert(key);
        }
        if (runs) {
            try {
                run_worker(task, is_resume);
            } catch (...) {
                // Nothing may escape a thread; the engine reports its own failures.
            }
        }
        // The slot is free before the worker counts as ended, so whoever
        // waits for the workers also finds the next one started.
        done(refused                              ? std::optional(TaskStatus::error)
             : runs && task->has_outcome() ? run_end_of(*task)
                                           : std::nullopt);
        std::lock_guard end_lock(workers->mutex);
        if (runs) workers->in_engine.erase(key);
        auto it = workers->running.find(key);
        if (it != workers->running.end() && --it->second == 0) {
            workers->running.erase(it);
            if (workers->latest[key] == ticket) workers->latest.erase(key);
        }
        workers->ended.push_back(std::this_thread::get_id());
        workers->changed.notify_all();
    });
    const auto id = thread.get_id();
    workers_->threads.emplace(id, std::move(thread));
}

bool DownloadManager::prepare_run(const std::shared_ptr<DownloadTask>& task, bool is_resume) {
    if (!workers_->manager_alive) return false;
    // The file may have changed hands since the program last wrote it (the
    // user put their own file there while the download was paused or
    // waiting): then it is no longer this download's to resume or empty.
    if (task->may_resume() && !file_is_own(*task)) {
        task->set_may_resume(false);
        DownloadOutcome outcome;
        outcome.failure = DownloadFailure::name_clash;
        outcome.reason = "文件在本程序写入后被改动过（可能已换成别的文件），没有改动它: " + task->write_path();
        end_here(task, outcome);
        return false;
    }
    if (is_resume) {
        task->resume();
        state_changed(task);
        DownloadBook(config_).resumed(*task);
    }
    return true;
}

void DownloadManager::run_worker(const std::shared_ptr<DownloadTask>& task, bool is_resume) {
    const std::shared_ptr<Workers> workers = workers_;
    // Runs `report` only while the manager exists, and keeps it from going
    // meanwhile.
    auto while_alive = [workers](auto&& report) {
        std::lock_guard lock(workers->mutex);
        if (workers->manager_alive) report();
    };
    while_alive([&] {
        std::optional<FileFingerprint> print;
        if (Entry* entry = entry_of(*task); entry && task->write_path() == task->filepath) print = entry->print;
        DownloadBook(config_).started(*task, print);
        history_changed();
    });
    // Whether this run's last status text was an end. A run that a newer
    // one took over ends quietly and must not announce the newer run's end.
    bool ended = false;
    auto progress = [this, task, while_alive](DownloadTask&) {
        while_alive([&] {
            if (listener_.progress) listener_.progress(task);
        });
    };
    auto status = [this, task, &ended, while_alive](DownloadTask&, RunStage stage) {
        // The worker set the outcome before it reports the end: read it now.
        ended = stage == RunStage::ended;
        while_alive([&] {
            // Paused, and 继续 came while every slot was taken, before this
            // run had ended: the download waits its turn again, and its row
            // must say 等待中, not the 已暂停 of the run it follows.
            if (ended && task->outcome().end == DownloadEnd::paused && queue_->is_waiting(*task)) {
                task->status = TaskStatus::pending;
                state_changed(task);
                return;
            }
            const std::string text = stage_text(*task, stage);
            const DownloadOutcome outcome = ended ? task->outcome() : DownloadOutcome{};
            log(task->filename + ": " + text + (outcome.detail.empty() ? "" : " (" + outcome.detail + ")"),
                Listener::Line::status);
            if (listener_.status) listener_.status(task, text, stage == RunStage::hashing);
        });
    };
    auto events = [this, while_alive](DownloadTask&, EngineEvent, const std::string& line) {
        while_alive([&] { log(line, Listener::Line::engine); });
    };
    engine_.download(*task, progress, status, is_resume ? task->original_url() : std::string(), events);
    if (!ended) return;
    while_alive([&] {
        // A run that was waiting at the pause gate of a download that is
        // gone (removed, or replaced by a retry) ends with nothing to report:
        // its records were settled when the download went.
        Entry* entry = entry_of(*task);
        if (!entry) return;
        if (task->outcome().end == DownloadEnd::paused) {
            // Not an end. The pause wrote the unfinished record; it learns
            // what the file now holds, and nothing else: a 继续 may already
            // have set it going again.
            if (const auto print = task->written_fingerprint()) {
                entry->print = print;
                config_.update_unfinished_fingerprint(record_folder(task->save_path), task->filename, *print);
            }
            return;
        }
        record_end(*task);
        if (const std::string line = digest_log_line(*task); !line.empty()) log(line);
        history_changed();
        if (listener_.ended) listener_.ended(task);
    });
}

void DownloadManager::record_end(const DownloadTask& task) {
    // Only what the program wrote is recorded as its own: a file the run
    // refused to touch stays the user's.
    std::optional<FileFingerprint> print;
    // A download still under its hidden name never wrote the file at its
    // path: that one is the user's.
    const bool staged = task.write_path() != task.filepath;
    const bool wrote = !staged && (task.may_resume() || task.outcome().is_complete());
    if (wrote) {
        print = task.written_fingerprint();
        const auto now = read_fingerprint(task.write_path());
        if (now) print = now;
    }
    if (Entry* entry = entry_of(task)) {
        if (wrote) entry->print = print;
    }
    DownloadBook(config_).ended(task, print);
}

void DownloadManager::record_paused(const std::shared_ptr<DownloadTask>& task, bool waiting) {
    std::optional<FileFingerprint> print;
    bool replacing = false;
    if (Entry* entry = entry_of(*task)) {
        print = entry->print;
        replacing = entry->replacing;
    }
    DownloadBook(config_).paused(*task, waiting, print, replacing);
}

void DownloadManager::pause(const std::shared_ptr<DownloadTask>& task) {
    // A waiting row leaves the line; a running one gives its slot to the next.
    const bool waiting = queue_->withdraw(*task);
    // A launch still waiting for the last run to return does not start.
    overtake(*task);
    // The record first: the run ends on its own thread as soon as it sees
    // the pause and then tells the record what the file holds; written
    // after that, the record would go back to what the file held before.
    record_paused(task, waiting);
    task->pause();
    if (!waiting) queue_->release(*task);
    state_changed(task);
    // The history now says 已暂停 where it said 下载中.
    if (!waiting) history_changed();
    log("暂停下载: " + task->filename);
}

void DownloadManager::resume(const std::shared_ptr<DownloadTask>& task) {
    log("继续下载: " + task->filename);
    // Waits as "等待中" while every slot is taken; `launch` resumes it.
    queue_->add(task, true);
    if (task->status == TaskStatus::pending) state_changed(task);
}

void DownloadManager::end_here(const std::shared_ptr<DownloadTask>& task, DownloadOutcome outcome) {
    task->status = outcome.end == DownloadEnd::stopped ? TaskStatus::stopped : TaskStatus::error;
    task->set_outcome(std::move(outcome));
    const std::string text = status_field_text(*task);
    log(task->filename + ": " + text, Listener::Line::status);
    state_changed(task);
    record_end(*task);
    history_changed();
    if (listener_.ended) listener_.ended(task);
}

void DownloadManager::stop(const std::shared_ptr<DownloadTask>& task) {
    const bool waiting = queue_->withdraw(*task);
    task->stop();
    DownloadBook(config_).stopped(*task);
    log("停止下载: " + task->filename);
    if (!waiting && is_running(*task)) return;  // its worker reports "已停止"
    // No worker will ever report for a row still waiting its turn, or for a
    // restored row that was never resumed: it ends here.
    DownloadOutcome outcome;
    outcome.end = DownloadEnd::stopped;
    end_here(task, outcome);
}

void DownloadManager::remove(const std::shared_ptr<DownloadTask>& task) {
    queue_->withdraw(*task);
    overtake(*task);
    bool was_running = false;
    {
        // A run under way holds the file as its own.
        std::lock_guard lock(workers_->mutex);
        was_running = workers_->in_engine.count(task.get()) > 0;
    }
    task->stop();
    const std::string path = task->write_path();
    try {
        if (exists_at(path)) {
            if (task->status == TaskStatus::completed && path == task->filepath) {
                log("保留已完成文件: " + task->filename);
            } else if (path != task->filepath && (task->may_replace() || file_is_own(*task))) {
                // A replacement in the making: the user's file under the name
                // stays as it was.
                fs::remove(path);
                log("删除未完成的替换文件: " + fs::path(path).filename().string() + "（原有的 " + task->filename +
                    " 保持不变）");
            } else if ((task->may_resume() || was_running) && (was_running || file_is_own(*task))) {
                fs::remove(path);
                log("删除未完成文件: " + task->filename);
            } else {
                // The user's own file, or one that changed since the program
                // wrote it.
                log("保留不是本任务写入的文件: " + task->filename);
            }
        }
    } catch (const std::exception& e) {
        log("删除文件失败 " + task->filename + ": " + e.what());
    }
    DownloadBook(config_).removed(*task);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& e) { return e->task == task; });
    }
    history_changed();
    log("移除任务: " + task->filename);
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::forget_finished() {
    // A worker records the end after the task reads "completed": its
    // download is forgotten only once that record is written.
    std::vector<std::shared_ptr<DownloadTask>> gone;
    for (const auto& task : tasks()) {
        if (task->status == TaskStatus::completed && !is_running(*task)) gone.push_back(task);
    }
    if (gone.empty()) return gone;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& e) { return std::find(gone.begin(), gone.end(), e->task) != gone.end(); });
    }
    log("已清除 " + std::to_string(gone.size()) + " 个已完成的任务（文件保留）");
    return gone;
}

DownloadManager::Added DownloadManager::retry(const std::shared_ptr<DownloadTask>& task, const Ask& ask) {
    Entry* entry = entry_of(*task);
    if (!entry) return Added{nullptr, Refusal{Refusal::Kind::failed, DownloadFailure::other, "任务已不存在"}};
    const DownloadOutcome outcome = task->has_outcome() ? task->outcome() : DownloadOutcome{};
    if (task->status == TaskStatus::error && outcome.failure == DownloadFailure::name_clash) {
        // What stands there is the user's to decide on, as for a new download.
        const Request request = entry->request;
        const bool model_folders = entry->model_folders;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [&](const auto& e) { return e->task == task; });
        }
        Added added = add(request, ask, model_folders);
        if (added.task) {
            log("重试下载: " + added.task->filename);
            queue_->add(added.task);
        } else {
            // Nothing replaced it: the failed download stays as it was.
            std::lock_guard lock(mutex_);
            auto back = std::make_unique<Entry>();
            back->task = task;
            back->request = request;
            back->model_folders = model_folders;
            entries_.push_back(std::move(back));
        }
        return added;
    }
    if (task->status == TaskStatus::error && !task->is_stopped()) {
        // The same task. A run still resting before its next attempt ends
        // at once (as a pause would end it), and the new run starts from
        // the file right after it.
        task->pause();
        task->downloaded_size = resume_point(*task);
        log("重试下载: " + task->filename);
        queue_->add(task, true);
        return Added{task, std::nullopt};
    }
    // A stopped task keeps its stop flag for good: a fresh task takes its place.
    if (is_running(*task)) {
        return Added{nullptr, Refusal{Refusal::Kind::busy, DownloadFailure::file_busy, "任务正在停止，请稍后再重试"}};
    }
    std::shared_ptr<DownloadTask> fresh;
    try {
        fresh = engine_.create_task(task->url(), task->save_path, task->filename);
    } catch (const std::exception& e) {
        return Added{nullptr, Refusal{Refusal::Kind::failed, failed_outcome(e).failure, failed_outcome(e).reason}};
    }
    fresh->set_original_url(typed_address(*task));
    fresh->set_expected_sha256(task->expected_sha256());
    fresh->set_required_sha256(task->required_sha256());
    fresh->total_size = task->total_size.load();
    fresh->set_may_resume(task->may_resume());
    fresh->set_adopted(task->is_adopted());
    fresh->set_may_replace(task->may_replace());
    if (task->write_path() != task->filepath) fresh->set_write_path(task->write_path());
    fresh->downloaded_size = resume_point(*fresh);
    fresh->set_validator(task->validator());
    {
        std::lock_guard lock(mutex_);
        entry->task = fresh;
    }
    log("重试下载: " + fresh->filename);
    queue_->add(fresh, true);
    return Added{fresh, std::nullopt};
}

int DownloadManager::restore() {
    const auto records = config_.get_unfinished_downloads();
    int count = 0;
    std::vector<std::shared_ptr<DownloadTask>> waiting;
    for (const UnfinishedRecord& record : records) {
        if (record.url.empty() || record.filename.empty()) continue;
        try {
            const std::string filepath = (fs::path(record.save_path) / record.filename).string();
            const std::string written = record.replacing ? staging_path(filepath) : filepath;
            // A download that was still waiting its turn may have no file yet.
            if (!exists_at(written) && !record.queued) {
                config_.remove_unfinished_download(record.save_path, record.filename);
                continue;
            }
            if (find(filepath)) continue;
            auto task = engine_.create_task(record.url, record.save_path, record.filename);
            task->set_original_url(typed_address(record));
            if (record.replacing) {
                task->set_write_path(written);
                task->set_may_replace(true);
            }
            task->downloaded_size = size_on_disk(written);
            task->status = TaskStatus::paused;
            task->set_expected_sha256(record.sha256);
            if (record.total_size >= task->downloaded_size) task->total_size = record.total_size;
            task->set_validator({record.etag, record.last_modified});
            const auto now = read_fingerprint(written);
            // Only the file the program left is resumed; one put there since
            // (or a record from before fingerprints) is checked again when
            // the download starts.
            bool own = false;
            if (record.is_legacy) {
                own = now.has_value();
            } else {
                own = record.fingerprint && now && *now == *record.fingerprint;
            }
            task->set_may_resume(own);
                    auto entry = std::make_unique<Entry>();
            entry->task = task;
            entry->request = Request{typed_address(record), record.save_path, record.filename, ""};
            entry->print = record.is_legacy ? now : record.fingerprint;
            entry->replacing = record.replacing;
            {
                std::lock_guard lock(mutex_);
                entries_.push_back(std::move(entry));
            }
            if (record.queued) waiting.push_back(task);
            ++count;
            log("加载未完成任务: " + record.filename);
        } catch (const std::exception& e) {
            log("加载未完成任务失败 " + record.filename + ": " + e.what());
        }
    }
    if (count > 0) log("成功加载 " + std::to_string(count) + " 个未完成的下载任务");
    // Those that were waiting their turn wait again, in their order.
    if (!waiting.empty()) queue_->add(waiting);
    return count;
}

size_t DownloadManager::pause_all() {
    queue_->hold();
    std::vector<std::shared_ptr<DownloadTask>> running;
    std::vector<std::shared_ptr<DownloadTask>> waiting;
    for (const auto& task : tasks()) {
        if (queue_->is_waiting(*task)) {
            waiting.push_back(task);
        } else if (task->status == TaskStatus::downloading) {
            running.push_back(task);
        }
    }
    if (!running.empty()) log("正在暂停 " + std::to_string(running.size()) + " 个下载任务...");
    for (const auto& task : running) pause(task);
    // Those still waiting their turn come back waiting at the next start.
    for (const auto& task : waiting) {
        queue_->withdraw(*task);
        task->status = TaskStatus::paused;
        record_paused(task, true);
    }
    return running.size();
}

bool DownloadManager::settle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::shared_ptr<DownloadTask>> paused;
    for (const auto& task : tasks()) {
        if (task->status == TaskStatus::paused && is_running(*task)) paused.push_back(task);
    }
    // A paused run writes out what it holds and ends at its next look; its
    // worker records the file as the run left it before it counts as ended.
    std::unique_lock lock(workers_->mutex);
    return workers_->changed.wait_until(lock, deadline, [&] {
        return std::none_of(paused.begin(), paused.end(),
                            [&](const auto& task) { return workers_->running.count(task.get()) > 0; });
    });
}

void DownloadManager::hold() { queue_->hold(); }
