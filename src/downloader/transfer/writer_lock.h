#pragma once

#include <string>

// One writer per file, across processes: an exclusive advisory lock (flock)
// on a file for as long as a download writes it. The lock belongs to an open
// file, so it goes when the holder closes it or dies, kill -9 included.
//
// Inside one process the runs of one task share the lock (a resumed run
// takes over while the paused one still holds the file open); a lock asked
// for by another `owner` is refused like another process's.
class WriterLock {
public:
    WriterLock() = default;
    // Throws DownloadError(DownloadFailure::file_busy) when another download
    // holds the file; std::system_error when it cannot be opened. With
    // `must_exist` false, a missing file leaves the lock empty.
    WriterLock(const std::string& path, const void* owner, bool must_exist = true);
    ~WriterLock();
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    bool is_held() const { return !path_.empty(); }
    void release();

private:
    std::string path_;
    const void* owner_ = nullptr;
};
