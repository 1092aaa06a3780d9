#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/limits.h"
#include "downloader/download_task.h"

// How a batch ended: every transfer that ended complete or failed for good
// since the queue was last idle (stopped and removed ones are not counted).
struct BatchResult {
    int completed = 0;
    int failed = 0;
    // The one file when the batch had only one, for a message that names it.
    std::shared_ptr<DownloadTask> single;
};

// What a finished run tells the queue, from the task's outcome: completed or
// error for the batch's counts, stopped, or nullopt when the run ended
// without an outcome of its own (a newer run took over).
std::optional<TaskStatus> run_end_of(const DownloadTask& task);

// Starts downloads in the order they were queued, at most `limit` at once;
// the rest wait with status "pending". A transfer stops counting against the
// limit when it ends or is paused, and the next waiting one starts then.
//
// It starts no threads itself: `launch` is the front end's way of running a
// transfer (a worker thread of the window, one of quorlin-dl), and the
// transfer calls the `done` it was given once, from any thread, when
// `download` returned. Any thread may call any method; `launch` and
// `on_batch_end` run outside the queue's lock.
class DownloadQueue {
public:
    // What a transfer reports when it ends: its status then, or nullopt when
    // it ended without a final status of its own (a newer run took over).
    using Done = std::function<void(std::optional<TaskStatus> end)>;
    using Launch = std::function<void(const std::shared_ptr<DownloadTask>& task, bool is_resume, Done done)>;
    using BatchEnd = std::function<void(const BatchResult&)>;

    static constexpr int kMinLimit = quorlin::kMinActiveDownloads;
    static constexpr int kMaxLimit = quorlin::kMaxJobs;

    DownloadQueue(int limit, Launch launch, BatchEnd on_batch_end = {});
    ~DownloadQueue();
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

    // Clamped to 1–64. A higher limit starts waiting downloads at once; a
    // lower one lets running ones finish.
    void set_limit(int limit);
    int limit() const;

    // Starts the task now when a slot is free, else sets it "pending" and
    // puts it last in line. `is_resume` is handed on to `launch`.
    void add(const std::shared_ptr<DownloadTask>& task, bool is_resume = false);
    // Several at once, in order: none of them can end before the last is
    // queued, so they are one batch.
    void add(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    // Takes a waiting task out of line (pause, stop, remove of a waiting
    // row); false when it was not waiting. Its status is left to the caller.
    bool withdraw(const DownloadTask& task);
    // A running transfer was paused: its slot goes to the next waiting one.
    void release(const DownloadTask& task);
    // Nothing starts any more (the program is closing or interrupted).
    void hold();

    bool is_waiting(const DownloadTask& task) const;
    bool has_free_slot() const;
    std::vector<std::shared_ptr<DownloadTask>> waiting() const;
    size_t waiting_count() const;
    size_t active() const;

private:
    struct State;
    static void start_ready(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};
