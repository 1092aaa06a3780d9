#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "downloader/transfer/sha256.h"

// What the `download` runs of one task share: which run may write its file,
// the running hash of that file, and the pause gate. Only the engine's
// TransferRun and DownloadTask's own pause and stop touch it.
struct RunClaim {
    // At most one run writes the file: each `download` takes a new generation,
    // and a run acts (writes, reports, changes fields) only while holding
    // `mutex` with its own generation still current.
    std::mutex mutex;
    std::atomic<std::uint64_t> generation{0};
    // Writes out what the current run has counted but still buffers; a newer
    // run calls it before taking over, so it resumes from every counted byte.
    std::function<void()> flush_pending;
    std::uint64_t flush_owner = 0;

    // SHA-256 of the file's first `size()` bytes, fed as they are counted.
    // Only the current run touches it, under `mutex`; it outlives the run so
    // a resume in the same process need not read the prefix again.
    std::unique_ptr<Sha256> file_hash;

    // Set once a run appended a byte to the file: from then on an adopted
    // file holds the program's bytes too and may be marked read-only.
    std::atomic<bool> appended{false};

    // The pause gate. Waiters also wake when a newer run takes the task over,
    // so a superseded run never lingers at a closed gate.
    mutable std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool gate_open = true;
    int gate_waiters = 0;
};
