#pragma once

#include "downloader/download_outcome.h"
#include "downloader/download_task.h"

// What the owner hears of a download; each may change the status its row
// and its line show.
enum class StateEvent {
    queued,    // it waits for a free slot
    paused,    // the user paused it, or it came back paused after a restart
    resumed,   // a run of it begins again after a pause
    answered,  // the server answered with the file
    ended,     // its run ended (or it ended before one): `end` says how
};

struct StateChange {
    StateEvent event;
    DownloadEnd end = DownloadEnd::failed;  // for `ended`
    // For `ended`: the queue holds it for a slot (继续 came while its paused
    // run was still ending), so it waits rather than shows paused.
    bool waiting = false;
};

// The status after `change`. The one rule for every status: a new state is
// added here and in the words table (`status_word`), nowhere else.
TaskStatus status_after(TaskStatus now, const StateChange& change);

// Applies `change` to the task's status as one step, even when another
// thread applies one at the same moment. Only the owner calls it.
void apply_state(DownloadTask& task, const StateChange& change);
