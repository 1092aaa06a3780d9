#include "session/download_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
#include "session/ledger_import.h"
#include "downloader/http/stated_digest.h"
#include "downloader/transfer/task_files.h"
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

// Moves a file under the final name to the .part name beside it (a partial
// file of an earlier version, or one the user says to continue), never over
// anything; the reason, in Chinese, when it cannot.
std::string move_to_part(const std::string& path) {
    const std::string part = path + ".part";
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, part.c_str(), RENAME_NOREPLACE) == 0) return "";
    return "无法把 " + path + " 改名为 " + fs::path(part).filename().string() + " 以继续下载: " + std::strerror(errno);
}

// How far the ledger trusts the .part file of `path`: a resume cuts it back
// to this; -1 when the ledger has no say (nothing recorded).
std::int64_t checkpoint_of(const FileLedger& ledger, const std::string& path) {
    try {
        const auto row = ledger.find(path);
        if (!row || !is_partial_state(row->state)) return -1;
        return row->checkpoint;
    } catch (const LedgerError&) {
        return -1;
    }
}

std::optional<FileFingerprint> fingerprint_of(const std::optional<FileIdentity>& identity) {
    if (!identity) return std::nullopt;
    return FileFingerprint{identity->size, identity->mtime_ns, identity->inode};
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
    if (!task.may_resume()) return 0;
    const std::int64_t size = size_on_disk(task.write_path());
    return task.resume_limit() >= 0 ? std::min(size, task.resume_limit()) : size;
}

}  // namespace

// What the manager knows of one download beside its task.
struct DownloadManager::Entry {
    std::shared_ptr<DownloadTask> task;
    Request request;
    bool model_folders = false;
};

DownloadManager::DownloadManager(ConfigManager& config, QuorlinDownloader& engine, Listener listener, int limit)
    : config_(config), engine_(engine), listener_(std::move(listener)), workers_(std::make_shared<Workers>()) {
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

template <typename Work>
void DownloadManager::write_ledger(Work&& work) const {
    try {
        work();
    } catch (const LedgerError& e) {
        log(e.what());
    }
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
    config_.share_lists(nullptr);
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

    // What stands there, and what the ledger says of it.
    const TargetFacts facts = gather_target_facts(*ledger_, path, request.address);
    TargetDecision decision = decide_target(facts);
    bool may_resume = false;
    bool replacing = false;
    if (request.fetch_anew && decision.action == TargetAction::refresh) {
        // Its validator would call it current: the bytes on disk say otherwise.
        decision = {TargetAction::start, Owner::program};
        replacing = true;
    }

    bool adopted = false;
    switch (decision.action) {
        case TargetAction::start: break;
        case TargetAction::resume:
            // A partial file an earlier version left under the final name
            // moves to the .part name once; from then on the name means whole.
            if (decision.in_place) {
                if (const std::string failure = move_to_part(path); !failure.empty())
                    return refuse(Kind::failed, failure, DownloadFailure::file_io);
                log("已把未完成的文件改名为 " + fs::path(path).filename().string() + ".part 以继续下载");
            }
            may_resume = true;
            break;
        case TargetAction::refresh: break;
        case TargetAction::ask: {
            const std::string asked = decision.about_part ? path + ".part" : path;
            // A file another process is writing right now is nobody's to
            // decide on yet: say so instead of asking.
            try {
                WriterLock probe(asked, false);
            } catch (const DownloadError& e) {
                return refuse(Kind::busy, e.what(), e.failure);
            } catch (const std::exception&) {
                // Unreadable: the question (or the run) says more.
            }
            const std::string free_name = free_file_name(folder, key, [&](const std::string& name) {
                return busy_with((fs::path(folder) / name).string()) != nullptr;
            });
            Question question;
            question.path = asked;
            question.free_name = free_name;
            question.owner = decision.owner;
            question.text = "下载文件夹中已有同名文件，" + owner_text(decision.owner) + ":\n" + asked;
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
                    // Only a plain file is continued: appending through a
                    // symlink would write wherever it points.
                    if (decision.about_part ? !facts.part : !facts.file) {
                        return refuse(Kind::failed, "无法继续: " + asked + " 不是普通文件（可能是符号链接），没有改动它",
                                      DownloadFailure::unsafe_path);
                    }
                    if (!decision.about_part) {
                        if (facts.part_exists)
                            return refuse(Kind::failed, "无法继续: 已有 " + path + ".part，没有改动它",
                                          DownloadFailure::name_clash);
                        if (const std::string failure = move_to_part(path); !failure.empty())
                            return refuse(Kind::failed, failure, DownloadFailure::file_io);
                    }
                    may_resume = true;
                    adopted = true;
                    break;
                case Answer::cancel: return refuse(Kind::declined, "");
                case Answer::refuse: {
                    Added refused = refuse(Kind::clash,
                                           "已有同名文件 " + asked + "，" + owner_text(decision.owner) + "，没有改动它",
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
    // The user's file under the name stays as it is until the new one is
    // complete and checked; a bad or cut-short download never costs it.
    if (replacing) task->set_may_replace(true);
    if (!adopted && (decision.action == TargetAction::resume || decision.action == TargetAction::refresh))
        take_row(*task, facts.row, decision);
    if (adopted) task->downloaded_size = size_on_disk(task->write_path());
    if (!request.sha256.empty()) task->set_required_sha256(request.sha256);

    auto entry = std::make_unique<Entry>();
    entry->task = task;
    entry->request = request;
    entry->request.name = key;
    entry->model_folders = model_folders;
    {
        std::lock_guard lock(mutex_);
        // An ended download of the same file makes way.
        std::erase_if(entries_, [&](const auto& e) { return e->task->filepath == task->filepath; });
        entries_.push_back(std::move(entry));
    }
    const char* verb = decision.action == TargetAction::refresh ? "检查更新: "
                       : may_resume && !replacing                         ? "继续下载: "
                                                                          : "开始下载: ";
    log(verb + task->filename);
    return Added{task, std::nullopt};
}

void DownloadManager::start(const std::vector<std::shared_ptr<DownloadTask>>& tasks) { queue_->add(tasks); }

void DownloadManager::take_row(DownloadTask& task, const std::optional<LedgerRow>& row, const TargetDecision& decision) {
    if (decision.action == TargetAction::refresh) {
        // Asked with what identified the server's file when the program
        // wrote it: an unchanged one is up to date without a byte fetched.
        task.set_refresh(true);
        task.set_own_final(final_identity(task));
    } else {
        task.set_resume_limit(decision.cut_to);
        // The earlier run was to replace the file at the final name (the
        // user said so, or it was the program's older copy): it still may,
        // as long as that very file stands there.
        if (row && row->replaces) {
            const auto now = final_identity(task);
            if (now && *now == *row->replaces) task.set_own_final(row->replaces);
        }
    }
    if (!row) return;
    if (decision.in_place) {
        // Moved to the .part name just now: from here on the ledger knows
        // the file by its identity, as if this version had written it.
        LedgerRow moved = *row;
        moved.identity = part_identity(task);
        moved.checkpoint = moved.identity ? moved.identity->size : 0;
        moved.legacy = false;
        write_ledger([&] { ledger_->put(moved); });
    }
    task.set_expected_sha256(row->sha256_expected);
    task.set_validator({row->etag, row->last_modified});
    std::string recorded = row->sha256_actual;
    if (recorded.empty() && row->state == LedgerState::complete) recorded = quorlin::sha256_from_etag(row->etag);
    task.set_recorded_sha256(recorded);
    if (decision.action == TargetAction::refresh) {
        task.total_size = row->total_size;
        task.downloaded_size = row->total_size;
        return;
    }
    const std::int64_t on_disk = resume_point(task);
    if (row->total_size >= on_disk) task.total_size = row->total_size;
    task.downloaded_size = on_disk;
}

bool DownloadManager::file_is_own(const DownloadTask& task) const {
    if (task.is_refresh()) {
        // The finished file must still be the one the program left.
        const auto now = final_identity(task);
        const auto own = task.own_final();
        return !now || (own && *now == *own);
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(task.write_path(), error))) return true;
    const auto part = part_identity(task);
    if (!part) return false;  // a symlink or a folder under the .part name
    if (task.may_replace()) return true;  // the user said to replace what stands there
    const auto row = ledger_->find(task.filepath);
    if (row && row->identity && is_partial_state(row->state)) return is_own_part(*row, *part);
    // A file the user told us to continue, not written to yet.
    return task.is_adopted() || (row && is_partial_state(row->state) && is_own_part(*row, *part));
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
        // In the ledger before the first byte reaches the disk: a crash from
        // here on leaves a file the next run knows as its own. A refresh
        // writes nothing unless the server's file changed.
        if (!task->is_refresh()) write_ledger([&] { ledger_->put(ledger_row_of(*task)); });
        DownloadBook(config_).started(*task, std::nullopt);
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
    auto checkpoint = [this, while_alive](DownloadTask& t, std::int64_t durable, const FileIdentity& part) {
        while_alive([&] { record_checkpoint(t, durable, part); });
    };
    engine_.download(*task, progress, status, is_resume ? task->original_url() : std::string(), events, checkpoint);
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
            if (const auto part = part_identity(*task)) {
                config_.update_unfinished_fingerprint(record_folder(task->save_path), task->filename,
                                                      *fingerprint_of(part));
            }
            if (task->is_paused()) write_ledger([&] { ledger_->set_state(task->filepath, LedgerState::paused); });
            return;
        }
        record_end(*task);
        if (const std::string line = digest_log_line(*task); !line.empty()) log(line);
        history_changed();
        if (listener_.ended) listener_.ended(task);
    });
}

LedgerRow DownloadManager::ledger_row_of(const DownloadTask& task) const {
    LedgerRow row;
    // What the ledger knew of the file stays unless this run says otherwise.
    if (const auto known = ledger_->find(task.filepath)) row = *known;
    row.path = task.filepath;
    row.address = typed_address(task);
    row.fetched_url = task.url();
    const Validator validator = task.validator();
    row.etag = validator.etag;
    row.last_modified = validator.last_modified;
    row.total_size = task.total_size;
    row.sha256_expected = task.expected_sha256();
    row.legacy = false;
    if (!task.may_resume() || !is_partial_state(row.state)) {
        // A run that starts the file over: nothing of an older one counts.
        row.identity.reset();
        row.checkpoint = 0;
    }
    if (task.may_resume() && !row.identity) {
        // A file it continues (the user's, or one a crash left before its
        // first checkpoint) is known from now on, as far as it will be kept.
        row.identity = part_identity(task);
        const std::int64_t size = row.identity ? row.identity->size : 0;
        row.checkpoint = task.resume_limit() >= 0 ? std::min(size, task.resume_limit()) : size;
    }
    // What the finished file may take the place of, so that a run after a
    // crash still may (and a file put there meanwhile is never replaced).
    if (task.may_replace()) {
        row.replaces = final_identity(task);
    } else if (const auto own = task.own_final()) {
        row.replaces = own;
    } else if (!task.may_resume()) {
        row.replaces.reset();
    }
    row.state = task.is_paused() ? LedgerState::paused : LedgerState::writing;
    return row;
}

void DownloadManager::record_checkpoint(const DownloadTask& task, std::int64_t durable, const FileIdentity& part) {
    // A download removed meanwhile: its file is gone, and so is its row.
    if (!entry_of(task)) return;
    write_ledger([&] {
        LedgerRow row = ledger_row_of(task);
        row.identity = part;
        row.checkpoint = durable;
        ledger_->put(row);
    });
}

void DownloadManager::record_end(const DownloadTask& task) {
    const DownloadOutcome outcome = task.outcome();
    // A file the user told us to continue and we never wrote to goes back
    // under its own name, as it was.
    if (task.is_adopted() && !task.has_appended() && !outcome.is_complete() && !final_identity(task) &&
        part_identity(task)) {
        std::error_code error;
        fs::rename(task.write_path(), task.filepath, error);
    }
    const auto known = ledger_->find(task.filepath);
    std::optional<FileFingerprint> print;
    write_ledger([&] {
        if (outcome.is_complete()) {
            LedgerRow row = ledger_row_of(task);
            row.sha256_actual = task.actual_sha256();
            row.state = LedgerState::complete;
            row.replaces.reset();
            row.identity = final_identity(task);
            row.total_size = row.identity ? row.identity->size : task.total_size.load();
            row.checkpoint = row.total_size;
            print = fingerprint_of(row.identity);
            ledger_->put(row);
            return;
        }
        // A run that never wrote leaves no row of a file that is not ours.
        if (!known) return;
        LedgerRow row = *known;
        switch (outcome.end) {
            case DownloadEnd::stopped: row.state = LedgerState::stopped; break;
            case DownloadEnd::paused: row.state = LedgerState::paused; break;
            default:
                row.state = LedgerState::failed;
                if (!task.set_aside_path().empty()) {
                    row.state = LedgerState::set_aside;
                    row.identity.reset();
                    row.checkpoint = 0;
                } else if (outcome.failure == DownloadFailure::file_replaced) {
                    // Nothing on disk is trusted any more; the identity stays, so a
                    // file put in its place is never taken for ours.
                    row.checkpoint = 0;
                }
                break;
        }
        ledger_->put(row);
    });
    DownloadBook(config_).ended(task, print);
}

void DownloadManager::record_paused(const std::shared_ptr<DownloadTask>& task, bool waiting) {
    write_ledger([&] { ledger_->set_state(task->filepath, LedgerState::paused); });
    DownloadBook(config_).paused(*task, waiting, fingerprint_of(part_identity(*task)), false);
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
    try {
        if (exists_at(task->write_path())) {
            if (task->is_adopted() && !task->has_appended()) {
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
        if (row && is_partial_state(row->state)) ledger_->remove(task->filepath);
    });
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
        task->set_resume_limit(checkpoint_of(*ledger_, task->filepath));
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
    fresh->set_refresh(task->is_refresh());
    fresh->set_own_final(task->own_final());
    fresh->set_recorded_sha256(task->recorded_sha256());
    fresh->set_resume_limit(checkpoint_of(*ledger_, task->filepath));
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
    struct Unfinished {
        std::string address;  // as the user gave it
        std::string folder;
        std::string name;
        bool queued = false;
    };
    std::vector<Unfinished> unfinished;
    std::set<std::string> seen;
    for (const UnfinishedRecord& record : config_.get_unfinished_downloads()) {
        if (record.url.empty() || record.filename.empty()) continue;
        const std::string path = (fs::path(record_folder(record.save_path)) / record.filename).lexically_normal().string();
        if (!seen.insert(path).second) continue;
        unfinished.push_back({typed_address(record), record.save_path, record.filename, record.queued});
    }
    // Downloads a crash left behind (the window or quorlin-dl killed, the
    // machine gone down): no record was written at their end, but the
    // ledger knows their .part files.
    write_ledger([&] {
        for (const LedgerRow& row : ledger_->rows_below("/")) {
            if (row.state != LedgerState::writing && row.state != LedgerState::paused) continue;
            if (!exists_at(row.path + ".part") || !seen.insert(row.path).second) continue;
            const fs::path path(row.path);
            unfinished.push_back({row.address, path.parent_path().string(), path.filename().string(), false});
        }
    });

    int count = 0;
    std::vector<std::shared_ptr<DownloadTask>> waiting;
    for (const Unfinished& record : unfinished) {
        try {
            const std::string path = (fs::path(record_folder(record.folder)) / record.name).lexically_normal().string();
            if (find(path)) continue;
            const TargetFacts facts = gather_target_facts(*ledger_, path, record.address);
            const TargetDecision decision = decide_target(facts);
            // A download that was still waiting its turn may have no file yet.
            if (!facts.part_exists && decision.action != TargetAction::resume && !record.queued) {
                config_.remove_unfinished_download(record_folder(record.folder), record.name);
                continue;
            }
            // Another process is writing it right now (quorlin-dl beside the
            // window): not ours to show as paused.
            try {
                WriterLock probe(path + ".part", false);
            } catch (const DownloadError&) {
                continue;
            } catch (const std::exception&) {
            }
            auto task = engine_.create_task(record.address, record.folder, record.name);
            task->set_original_url(record.address);
            // Only the file the program left is resumed; one put there since
            // is refused when the download starts.
            if (decision.action == TargetAction::resume) {
                if (decision.in_place) {
                    if (const std::string failure = move_to_part(path); !failure.empty()) throw std::runtime_error(failure);
                }
                task->set_may_resume(true);
                take_row(*task, facts.row, decision);
            } else {
                task->set_may_resume(false);
            }
            task->status = TaskStatus::paused;
            auto entry = std::make_unique<Entry>();
            entry->task = task;
            entry->request = Request{record.address, record.folder, record.name, ""};
            {
                std::lock_guard lock(mutex_);
                entries_.push_back(std::move(entry));
            }
            if (record.queued) waiting.push_back(task);
            ++count;
            log("加载未完成任务: " + record.name);
        } catch (const std::exception& e) {
            log("加载未完成任务失败 " + record.name + ": " + e.what());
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
