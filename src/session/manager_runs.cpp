// The owner's runs: one run per task on a worker it owns, the file checked as its own before each, and the ledger written as the run goes and ends.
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
#include "session/download_state.h"
#include "session/ledger_import.h"
#include "downloader/http/stated_digest.h"
#include "downloader/transfer/task_files.h"
#include "session/manager_parts.h"
#include "session/model_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace manager_parts;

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
        apply_state(*task, {StateEvent::resumed});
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
            if (stage == RunStage::downloading) apply_state(*task, {StateEvent::answered});
            if (ended) {
                const DownloadEnd end = task->outcome().end;
                const bool waiting = end == DownloadEnd::paused && queue_->is_waiting(*task);
                apply_state(*task, {StateEvent::ended, end, waiting});
                if (waiting) {
                    state_changed(task);
                    return;
                }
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
    // Refused before touching the file, which another process is writing:
    // its row and its records are that download's, not this run's to end.
    if (outcome.failure == DownloadFailure::file_busy) return;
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
