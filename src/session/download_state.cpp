#include "session/download_state.h"

TaskStatus status_after(TaskStatus now, const StateChange& change) {
    switch (change.event) {
        case StateEvent::queued: return TaskStatus::pending;
        case StateEvent::paused: return TaskStatus::paused;
        case StateEvent::resumed: return TaskStatus::downloading;
        case StateEvent::answered:
            // A pause that came first stands: the run ends paused as soon as
            // it looks, and the row must not flash 下载中 meanwhile.
            return now == TaskStatus::paused ? TaskStatus::paused : TaskStatus::downloading;
        case StateEvent::ended:
            switch (change.end) {
                case DownloadEnd::completed:
                case DownloadEnd::verified:
                case DownloadEnd::up_to_date: return TaskStatus::completed;
                case DownloadEnd::stopped: return TaskStatus::stopped;
                case DownloadEnd::paused: return change.waiting ? TaskStatus::pending : TaskStatus::paused;
                case DownloadEnd::failed: return TaskStatus::error;
            }
            return TaskStatus::error;
    }
    return now;
}

void apply_state(DownloadTask& task, const StateChange& change) {
    TaskStatus now = task.status.load();
    while (!task.status.compare_exchange_weak(now, status_after(now, change))) {
    }
}
