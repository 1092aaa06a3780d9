#include "downloader/transfer/transfer_run.h"

#include "common/console.h"
#include "downloader/file_marks.h"
#include "downloader/transfer/sha256.h"

TransferRun::TransferRun(DownloadTask& task_arg, ProgressCallback progress, StatusCallback status, EventCallback events)
    : task(task_arg), progress_(std::move(progress)), status_(std::move(status)), events_(std::move(events)) {
    {
        // Waits for an earlier run's write in progress; after this it writes no more.
        std::lock_guard lock(claim().mutex);
        if (claim().flush_pending) {
            try {
                claim().flush_pending();
            } catch (...) {
                // The file then ends before what was counted; resuming from its
                // real size fetches the rest again.
            }
            claim().flush_pending = nullptr;
        }
        generation_ = ++claim().generation;
    }
    {
        std::lock_guard lock(claim().gate_mutex);
    }
    claim().gate_cv.notify_all();
}

bool TransferRun::is_current() const { return claim().generation.load() == generation_; }

bool TransferRun::send_status(RunStage stage) {
    return act([&] { status_unlocked(stage); });
}

void TransferRun::status_unlocked(RunStage stage) {
    if (status_) status_(task, stage);
}

void TransferRun::event(EngineEvent kind, const std::string& line) {
    if (events_) {
        events_(task, kind, line);
    } else {
        // Nobody keeps an event log (a benchmark, a test): the line still shows.
        quorlin::print_line(line);
    }
}

void TransferRun::progress_unlocked() {
    if (progress_) progress_(task);
}

bool TransferRun::wait_at_gate(const std::function<bool()>& before_waiting) {
    std::unique_lock lock(claim().gate_mutex);
    if (claim().gate_open || !is_current()) return is_current();
    if (before_waiting) {
        lock.unlock();
        if (!before_waiting()) return false;
        lock.lock();
    }
    ++claim().gate_waiters;
    claim().gate_cv.wait(lock, [this] { return claim().gate_open || !is_current(); });
    --claim().gate_waiters;
    return is_current();
}

void TransferRun::set_flush_hook(std::function<void()> flush) {
    claim().flush_pending = std::move(flush);
    claim().flush_owner = generation_;
}

void TransferRun::clear_flush_hook() {
    std::lock_guard lock(claim().mutex);
    if (claim().flush_owner == generation_) claim().flush_pending = nullptr;
}

Sha256& TransferRun::file_hash_unlocked() {
    if (!claim().file_hash) claim().file_hash = std::make_unique<Sha256>();
    return *claim().file_hash;
}

void TransferRun::stopped_unlocked() { ended_by_user_unlocked(TaskStatus::stopped, DownloadEnd::stopped); }

void TransferRun::paused_unlocked() { ended_by_user_unlocked(TaskStatus::paused, DownloadEnd::paused); }

void TransferRun::ended_by_user_unlocked(TaskStatus status, DownloadEnd end) {
    task.status = status;
    DownloadOutcome outcome;
    outcome.end = end;
    task.set_outcome(outcome);
    // The mark changes the mode only, never the fingerprint, so the handler
    // of the end text reads the final one either way.
    if (task.may_mark_read_only()) set_file_readonly(task.write_path());
    note_written_unlocked();
    status_unlocked(RunStage::ended);
}

void TransferRun::note_written_unlocked() {
    if (!task.may_resume()) return;
    task.set_written_fingerprint(read_fingerprint(task.write_path()));
}
