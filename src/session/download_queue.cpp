#include "session/download_queue.h"

#include <algorithm>
#include <utility>

#include "downloader/download_outcome.h"
#include "session/download_state.h"

std::optional<TaskStatus> run_end_of(const DownloadTask& task) {
    if (!task.has_outcome()) return std::nullopt;
    return status_after(task.status, {StateEvent::ended, task.outcome().end});
}

struct DownloadQueue::State {
    mutable std::mutex mutex;
    int limit = 3;
    bool held = false;
    Launch launch;
    BatchEnd on_batch_end;
    struct Waiting {
        std::shared_ptr<DownloadTask> task;
        bool is_resume = false;
    };
    std::deque<Waiting> waiting;
    // Transfers that count against the limit, each with the id of its run:
    // a run that was paused and then taken over by a newer one must not free
    // the newer one's slot when it ends.
    std::map<const DownloadTask*, std::uint64_t> active;
    // Counts up across all tasks, so two runs of the same task never share an id.
    std::uint64_t next_run = 1;
    BatchResult batch;
};

DownloadQueue::DownloadQueue(int limit, Launch launch, BatchEnd on_batch_end) : state_(std::make_shared<State>()) {
    state_->limit = std::clamp(limit, kMinLimit, kMaxLimit);
    state_->launch = std::move(launch);
    state_->on_batch_end = std::move(on_batch_end);
}

DownloadQueue::~DownloadQueue() {
    // Transfers still running end with their own `done`, which only touches
    // the shared state; nothing new starts from them.
    std::lock_guard lock(state_->mutex);
    state_->held = true;
    state_->on_batch_end = nullptr;
}

void DownloadQueue::set_limit(int limit) {
    {
        std::lock_guard lock(state_->mutex);
        state_->limit = std::clamp(limit, kMinLimit, kMaxLimit);
    }
    // Called after the lock is dropped, because start_ready takes the same non-recursive mutex. A
    // lower limit interrupts nothing: with 5 active and a new limit of 2, the next task starts
    // only once active has fallen to 1.
    start_ready(state_);
}

int DownloadQueue::limit() const {
    std::lock_guard lock(state_->mutex);
    return state_->limit;
}

void DownloadQueue::add(const std::shared_ptr<DownloadTask>& task, bool is_resume) {
    {
        std::lock_guard lock(state_->mutex);
        state_->waiting.push_back({task, is_resume});
    }
    start_ready(state_);
}

void DownloadQueue::add(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& task : tasks) state_->waiting.push_back({task, false});
    }
    start_ready(state_);
}

// Reaches only tasks still waiting; false means the task holds a slot or is unknown here. No slot
// is freed, so nothing else is started.
bool DownloadQueue::withdraw(const DownloadTask& task) {
    std::lock_guard lock(state_->mutex);
    auto& waiting = state_->waiting;
    const auto it = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.task.get() == &task; });
    if (it == waiting.end()) return false;
    waiting.erase(it);
    return true;
}

// Frees the slot before the run itself has ended, letting the next waiting task start at once. The
// run's later `done` still counts its result.
void DownloadQueue::release(const DownloadTask& task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->active.erase(&task);
    }
    start_ready(state_);
}

void DownloadQueue::hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
}

bool DownloadQueue::is_waiting(const DownloadTask& task) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->waiting.begin(), state_->waiting.end(),
                       [&](const auto& w) { return w.task.get() == &task; });
}

bool DownloadQueue::has_free_slot() const {
    std::lock_guard lock(state_->mutex);
    // A waiting task has first claim on a slot, so a non-empty list means none is free.
    return !state_->held && state_->waiting.empty() && static_cast<int>(state_->active.size()) < state_->limit;
}

std::vector<std::shared_ptr<DownloadTask>> DownloadQueue::waiting() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::shared_ptr<DownloadTask>> out;
    for (const auto& w : state_->waiting) out.push_back(w.task);
    return out;
}

size_t DownloadQueue::waiting_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

size_t DownloadQueue::active() const {
    std::lock_guard lock(state_->mutex);
    return state_->active.size();
}

void DownloadQueue::start_ready(const std::shared_ptr<State>& state) {
    struct Start {
        std::shared_ptr<DownloadTask> task;
        bool is_resume;
        std::uint64_t run;
    };
    // Collected under the lock and launched after it, since a launch may call back into the queue.
    std::vector<Start> starts;
    std::optional<BatchResult> batch_end;
    BatchEnd on_batch_end;
    Launch launch;
    {
        std::lock_guard lock(state->mutex);
        while (!state->held && !state->waiting.empty() && static_cast<int>(state->active.size()) < state->limit) {
            State::Waiting next = std::move(state->waiting.front());
            state->waiting.pop_front();
            const std::uint64_t run = state->next_run++;
            state->active[next.task.get()] = run;
            starts.push_back({std::move(next.task), next.is_resume, run});
        }
        // Runs that were only paused or stopped add nothing to the tally, so they alone report no
        // batch.
        if (state->active.empty() && state->waiting.empty() && state->batch.completed + state->batch.failed > 0) {
            batch_end = std::exchange(state->batch, BatchResult{});
        }
        on_batch_end = state->on_batch_end;
        launch = state->launch;
    }
    for (Start& start : starts) {
        const DownloadTask* key = start.task.get();
        std::weak_ptr<State> weak = state;
        // Holding `task` keeps its address from being reused, so `key` cannot come to match a
        // different download.
        Done done = [weak, key, run = start.run, task = start.task](std::optional<TaskStatus> end) {
            const auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                const auto it = state->active.find(key);
                // If run 4 was released and the task started again as run 7, the end of run 4
                // finds 7 here and leaves that slot alone.
                const bool current = it != state->active.end() && it->second == run;
                if (current) state->active.erase(it);
                // A run that was paused away still counts how it ended.
                if (end == TaskStatus::completed || end == TaskStatus::error) {
                    BatchResult& batch = state->batch;
                    (end == TaskStatus::completed ? batch.completed : batch.failed) += 1;
                    // Set by the first result and cleared by the second: one completed and one
                    // failed make 2, so `single` is null.
                    batch.single = batch.completed + batch.failed == 1 ? task : nullptr;
                }
            }
            start_ready(state);
        };
        launch(start.task, start.is_resume, std::move(done));
    }
    // Never follows a launch from the same call, as a task just started keeps `active` non-empty.
    if (batch_end && on_batch_end) on_batch_end(*batch_end);
}
