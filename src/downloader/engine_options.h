#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "downloader/http/transfer_options.h"
#include "downloader/run_choices.h"
#include "downloader/transfer/parallel_tuning.h"

// What a front end, a test or a benchmark sets; the window uses the defaults.
struct EngineOptions {
    TransferOptions transfer;
    // The front end's choices for this process, over the stored settings.
    RunChoices choices;
    // Clock behind the 0.5 s report interval and the transfer's own
    // decisions (who is slow, how long a range waits before it is retried).
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // Back-off and resolve-retry pauses; empty: a wait that a stop or a
    // pause of the task cuts short.
    std::function<void(std::chrono::seconds)> sleep;
    ParallelTuning parallel;
    // Bytes free for an ordinary user in a folder; empty: statvfs.
    std::function<std::optional<std::int64_t>(const std::string& folder)> free_space;
};
