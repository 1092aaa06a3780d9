#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "downloader/download_task.h"
#include "downloader/transfer/run_claim.h"

class Sha256;

// One `download` call's claim on its task. Resuming a paused task starts a new
// run while the earlier one may still sit at the pause gate, sleep in back-off
// or resolve; the newer claim makes the earlier run lose every right to touch
// the file, the task's fields or the callbacks, so it ends quietly.
class TransferRun {
public:
    TransferRun(DownloadTask& task, ProgressCallback progress, StatusCallback status, EventCallback events = {});
    TransferRun(const TransferRun&) = delete;
    TransferRun& operator=(const TransferRun&) = delete;

    bool is_current() const;

    // Runs `fn` while no newer run can take over; false (and `fn` not run)
    // when one already has.
    template <typename F>
    bool act(F&& fn) {
        std::lock_guard lock(claim().mutex);
        if (claim().generation.load() != generation_) return false;
        fn();
        return true;
    }

    // Calls the status callback with `stage`; false when superseded.
    bool send_status(RunStage stage);
    // For use inside act(): the callbacks themselves, no claim check.
    void status_unlocked(RunStage stage);
    // A line for the event log; any time, on the run's thread.
    void event(EngineEvent kind, const std::string& line);
    void progress_unlocked();
    // For use inside act(), the file closed: the task ends stopped, "已停止",
    // with the read-only mark, the same on every path.
    void stopped_unlocked();
    // The same for a pause, which ends the run as well: status "paused",
    // outcome paused.
    void paused_unlocked();
    // Inside act(), the file flushed or closed: the task's fingerprint of
    // the file as the engine leaves it. Only a file that is the task's own
    // is read; a stranger's file keeps no fingerprint of ours.
    void note_written_unlocked();

    // Inside act(): registers what writes out this run's buffered bytes.
    void set_flush_hook(std::function<void()> flush);
    // Unregisters it, unless a newer run already used it.
    void clear_flush_hook();

    // Inside act(): the running SHA-256 of the task's file (see RunClaim).
    Sha256& file_hash_unlocked();

    // Blocks while the task's pause gate is closed; `before_waiting` runs
    // once first when it will block, and its false ends the wait at once.
    // False when a newer run took over while waiting.
    bool wait_at_gate(const std::function<bool()>& before_waiting = {});

    DownloadTask& task;

private:
    // Stop and pause end a run the same way, with their own status.
    void ended_by_user_unlocked(TaskStatus status, DownloadEnd end);
    RunClaim& claim() const { return task.run_claim(); }

    std::uint64_t generation_;
    ProgressCallback progress_;
    StatusCallback status_;
    EventCallback events_;
};
