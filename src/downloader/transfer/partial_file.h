#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "downloader/transfer/writer_lock.h"

class Sha256;

// The partial file, written in large page-aligned pieces: the page cache
// handles those far better than the 8 KiB chunks the transfer is cut into.
// A full piece is written and hashed on a thread of its own while the next
// one fills, so the transfer's thread only receives and copies; on a fast
// link the copy into the page cache and the hashing took as long as the
// receiving itself.
// Bytes are counted when buffered, so every place where the counted size
// must be on disk (pause, stop, the end, a failure) flushes first. One run
// writes the file at a time, from one thread.
class PartialFile {
public:
    static constexpr size_t kCapacity = 256 * 1024;

    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

    // Holds the file's WriterLock until closed: a file another process
    // writes is refused with DownloadFailure::file_busy before a byte of it
    // changes, emptying included.
    void open(const std::string& path, bool append);
    // Every byte written from now on is also fed to `hash`, in file order,
    // so the file's digest is known at its end without reading it again.
    // The hash is only consistent after flush() or close().
    void hash_into(Sha256* hash) { hash_ = hash; }
    bool is_open() const { return fd_ >= 0; }
    // A failed write is thrown by this call or a later one; from then on
    // nothing more reaches the file, so it stays a prefix of what was sent.
    void append(const char* data, size_t size);
    // Returns once every byte appended is written.
    void flush();
    void close();
    // Drops what is buffered: for a write that failed, or a file given up
    // without a close (the run then counts the file from what is on disk).
    void discard_and_close();

private:
    void hand_over();
    void wait_for_writer();
    void write_pieces();
    void stop_writer();

    int fd_ = -1;
    WriterLock lock_;
    std::unique_ptr<char[]> filling_;
    size_t used_ = 0;
    Sha256* hash_ = nullptr;

    // Shared with the writer thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<char[]> writing_;
    size_t pending_ = 0;  // bytes of writing_ handed over and not yet written
    bool quit_ = false;
    std::exception_ptr failure_;
    std::thread writer_;
};
