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
#include "session/strand.h"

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

bool DownloadManager::has_run(const DownloadTask& task) const {
    const auto it = runs_.find(&task);
    return it != runs_.end() && it->second.id != 0;
}

void DownloadManager::set_running(const DownloadTask& task, bool running) {
    {
        std::lock_guard lock(running_mutex_);
        if (running) {
            running_.insert(&task);
        } else {
            running_.erase(&task);
        }
    }
    running_changed_.notify_all();
}

void DownloadManager::launch(const std::shared_ptr<DownloadTask>& task, bool is_resume, DownloadQueue::Done done) {
    strand_->call([&] {
        join_ended();
        if (!alive_) {
            done(std::nullopt);
            return;
        }
        if (const auto it = runs_.find(task.get()); it != runs_.end() && it->second.id != 0) {
            // Its last run is still ending (paused a moment ago): this one
            // starts when that one has returned, so a run has the task and
            // its file to itself. A newer launch takes the place of an older.
            Run& run = it->second;
            if (run.pending) std::exchange(run.pending, std::nullopt)->done(std::nullopt);
            run.pending = Run::Pending{is_resume, std::move(done)};
            return;
        }
        start_run(task, is_resume, std::move(done));
        // A file that ended before its run left room for another.
        feed_later();
    });
}

void DownloadManager::start_run(const std::shared_ptr<DownloadTask>& task, bool is_resume, DownloadQueue::Done done) {
    if (!prepare_run(task, is_resume)) {
        // It ended before its run; the batch counts it failed.
        done(TaskStatus::error);
        return;
    }
    // In the ledger before the first byte reaches the disk: a crash from
    // here on leaves a file the next run knows as its own. A refresh writes
    // nothing unless the server's file changed.
    if (!task->is_refresh()) write_ledger([&] { ledger_->put(ledger_row_of(*task)); });
    // A held file of a long list shows in the history once it ended.
    if (const Entry* entry = entry_of(*task); !entry || !entry->brief_history) {
        DownloadBook(config_).started(*task, std::nullopt);
        history_changed();
    }

    Run& run = runs_[task.get()];
    run.task = task;
    run.id = ++next_run_;
    run.saw_end = false;
    run.done = std::move(done);
    set_running(*task, true);
    run.thread = std::thread([this, task, id = run.id, is_resume] { run_worker(task, id, is_resume); });
}

bool DownloadManager::prepare_run(const std::shared_ptr<DownloadTask>& task, bool is_resume) {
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

void DownloadManager::run_worker(const std::shared_ptr<DownloadTask>& task, std::uint64_t id, bool is_resume) {
    if (lower_priority_) quorlin::lower_this_thread_priority(kWorkerNiceSteps);
    // Every report goes to the strand and is applied there in the order it
    // came; the transfer never waits for the owner or its views.
    ProgressCallback progress;
    if (listener_.progress) {
        progress = [this, task](DownloadTask&) {
            strand_->post([this, task] {
                if (alive_) listener_.progress(task);
            });
        };
    }
    auto status = [this, task, id](DownloadTask&, RunStage stage) {
        strand_->post([this, task, id, stage] { on_stage(task, id, stage); });
    };
    auto events = [this](DownloadTask&, EngineEvent kind, const std::string& line) {
        // Where a file that failed its check went is part of the end's reason.
        const auto shown = kind == EngineEvent::set_aside ? Listener::Line::detail : Listener::Line::engine;
        strand_->post([this, line, shown] {
            if (alive_) log(line, shown);
        });
    };
    auto checkpoint = [this, task](DownloadTask&, std::int64_t durable, const FileIdentity& part) {
        strand_->post([this, task, durable, part] {
            if (alive_) record_checkpoint(*task, durable, part);
        });
    };
    try {
        engine_.download(*task, progress, status, is_resume ? task->original_url() : std::string(), events,
                         checkpoint);
    } catch (...) {
        // Nothing may escape a thread; the engine reports its own failures.
    }
    strand_->post([this, task, id] { run_returned(task, id); });
}

void DownloadManager::on_stage(const std::shared_ptr<DownloadTask>& task, std::uint64_t id, RunStage stage) {
    if (!alive_) return;
    const auto it = runs_.find(task.get());
    if (it == runs_.end() || it->second.id != id) return;
    // The worker set the outcome before it reports the end: read it now.
    // The next run, which would clear it, starts only after this one returned.
    const bool ended = stage == RunStage::ended;
    if (ended) it->second.saw_end = true;
    if (stage == RunStage::downloading) apply_state(*task, {StateEvent::answered});
    if (ended) {
        const DownloadEnd end = task->outcome().end;
        // Paused, and 继续 came while every slot was taken, before this run
        // had ended: the download waits its turn again, and its row must say
        // 等待中, not the 已暂停 of the run it follows.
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
}

void DownloadManager::run_returned(const std::shared_ptr<DownloadTask>& task, std::uint64_t id) {
    const auto it = runs_.find(task.get());
    if (it == runs_.end() || it->second.id != id) return;
    Run& run = it->second;
    ended_.push_back(std::move(run.thread));
    const bool saw_end = run.saw_end;
    run.id = 0;
    // A run that was waiting at the pause gate of a download that is gone
    // (removed, or replaced by a retry) ends with nothing to report: its
    // records were settled when the download went.
    if (alive_ && saw_end && entry_of(*task)) {
        if (task->outcome().end == DownloadEnd::paused) {
            // Not an end. The pause wrote the unfinished record; it learns
            // what the file now holds, and nothing else: a 继续 may already
            // have set it going again.
            if (const auto part = part_identity(*task)) {
                config_.update_unfinished_fingerprint(record_folder(task->save_path), task->filename,
                                                      *fingerprint_of(part));
            }
            if (task->is_paused()) write_ledger([&] { ledger_->set_state(task->filepath, LedgerState::paused); });
        } else {
            record_end(*task);
            if (const std::string line = digest_log_line(*task); !line.empty()) log(line, Listener::Line::detail);
            history_changed();
            if (listener_.ended) listener_.ended(task);
            forget_if_held(task);
        }
    }
    // The next held file is added before this slot frees, so the queue
    // never runs dry between two of them.
    feed_later();
    // The slot is free before the run counts as ended, so whoever waits for
    // the runs also finds the next one started.
    DownloadQueue::Done done = std::move(run.done);
    std::optional<Run::Pending> pending = std::exchange(run.pending, std::nullopt);
    if (done) done(saw_end && task->has_outcome() ? run_end_of(*task) : std::nullopt);
    if (pending) {
        if (alive_) {
            start_run(task, pending->is_resume, std::move(pending->done));
        } else {
            pending->done(std::nullopt);
        }
    }
    const auto again = runs_.find(task.get());
    const bool still = again != runs_.end() && (again->second.id != 0 || again->second.pending);
    if (!still) {
        if (again != runs_.end()) runs_.erase(again);
        set_running(*task, false);
    }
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
    // A held file's history waits for others: one change of the stored
    // list for many files, as soon as there are enough or the batch is done.
    const Entry* entry = entry_of(task);
    const bool held = entry && entry->brief_history;
    DownloadBook(config_).ended(task, print, held ? &held_history_ : nullptr);
    if (held) flush_held_history(held_history_.size() >= kHeldHistoryBatch || (later_.empty() && held_alive_ <= 1));
}

void DownloadManager::flush_held_history(bool now) {
    if (!now || held_history_.empty()) return;
    config_.add_download_history(held_history_);
    held_history_.clear();
    history_changed();
}

void DownloadManager::record_paused(const std::shared_ptr<DownloadTask>& task, bool waiting) {
    write_ledger([&] { ledger_->set_state(task->filepath, LedgerState::paused); });
    DownloadBook(config_).paused(*task, waiting, fingerprint_of(part_identity(*task)), false);
}
