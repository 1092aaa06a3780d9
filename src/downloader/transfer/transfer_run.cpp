#include "downloader/transfer/transfer_run.h"

#include "downloader/file_marks.h"
#include "downloader/transfer/sha256.h"

TransferRun::TransferRun(DownloadTask& task_arg, ProgressCallback progress, StatusCallback status)
    : task(task_arg), progress_(std::move(progress)), status_(std::move(status)) {
    {
        // Waits for an earlier run's write in progress; after this it writes no more.
        std::lock_guard lock(task.run_mutex_);
        if (task.flush_pending_) {
            try {
                task.flush_pending_();
            } catch (...) {
                // The file then ends before what was counted; resuming from its
                // real size fetches the rest again.
            }
            task.flush_pending_ = nullptr;
        }
        generation_ = ++task.generation_;
    }
    {
        std::lock_guard lock(task.gate_mutex_);
    }
    task.gate_cv_.notify_all();
}

bool TransferRun::is_current() const { return task.generation_.load() == generation_; }

bool TransferRun::send_status(const std::string& text) {
    return act([&] { status_unlocked(text); });
}

void TransferRun::status_unlocked(const std::string& text) {
    if (status_) status_(task, text);
}

void TransferRun::progress_unlocked() {
    if (progress_) progress_(task);
}

bool TransferRun::wait_at_gate(const std::function<bool()>& before_waiting) {
    std::unique_lock lock(task.gate_mutex_);
    if (task.gate_open_ || !is_current()) return is_current();
    if (before_waiting) {
        lock.unlock();
        if (!before_waiting()) return false;
        lock.lock();
    }
    ++task.gate_waiters_;
    task.gate_cv_.wait(lock, [this] { return task.gate_open_ || !is_current(); });
    --task.gate_waiters_;
    return is_current();
}

void TransferRun::set_flush_hook(std::function<void()> flush) {
    task.flush_pending_ = std::move(flush);
    task.flush_owner_ = generation_;
}

void TransferRun::clear_flush_hook() {
    std::lock_guard lock(task.run_mutex_);
    if (task.flush_owner_ == generation_) task.flush_pending_ = nullptr;
}

Sha256& TransferRun::file_hash_unlocked() {
    if (!task.file_hash_) task.file_hash_ = std::make_unique<Sha256>();
    return *task.file_hash_;
}

void TransferRun::stopped_unlocked() {
    task.status = TaskStatus::stopped;
    DownloadOutcome outcome;
    outcome.end = DownloadEnd::stopped;
    task.set_outcome(outcome);
    status_unlocked("已停止");
    if (task.may_resume()) set_file_readonly(task.filepath);
}
