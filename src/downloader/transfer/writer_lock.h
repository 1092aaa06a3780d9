#pragma once

#include <string>
#include <sys/types.h>
#include <utility>

#include "common/unique_fd.h"

// One writer per file across processes: an exclusive advisory lock (flock)
// on a file for as long as a download writes it. The lock belongs to an open
// file, so it goes when the holder closes it or dies, kill -9 included.
//
// Inside one process the lock is shared: there the front ends already keep
// to one transfer per file, and a resumed run takes over while the paused
// one still holds the file open.
class WriterLock {
public:
    WriterLock() = default;
    // Throws DownloadError(DownloadFailure::file_busy) when another process
    // holds the file; std::system_error when it cannot be opened. With
    // `must_exist` false, a missing file leaves the lock empty.
    explicit WriterLock(const std::string& path, bool must_exist = true);
    // The same for a file the caller holds open (`what` names it in messages).
    WriterLock(int fd, const std::string& what);
    ~WriterLock();
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    bool is_held() const { return held_; }
    void release();

private:
    // Takes `fd` (closing it when the lock is shared or refused).
    void take(UniqueFd fd, const std::string& what);
    bool held_ = false;
    std::pair<dev_t, ino_t> file_{};
};
