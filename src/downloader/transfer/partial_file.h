#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "common/file_identity.h"
#include "common/unique_fd.h"
#include "downloader/transfer/writer_lock.h"

class Sha256;
class StreamCheck;

// The partial file, written in large page-aligned pieces: the page cache
// handles those far better than the 8 KiB chunks the transfer is cut into.
// A full piece is written and hashed on a thread of its own while the next
// one fills, so the transfer's thread only receives and copies; on a fast
// link the copy into the page cache and the hashing took as long as the
// receiving itself.
// Bytes are counted when buffered, so every place where the counted size
// must be on disk (pause, stop, the end, a failure) flushes first. One run
// writes the file at a time, from one thread.
//
// Durability: the writer thread starts the kernel's write-back as pieces
// land (so a flush to the disk never has gigabytes to do at once), and on
// request makes what it wrote durable (fdatasync) and says up to where: the
// checkpoint a crash can be resumed from. Closing makes the file durable too.
class PartialFile {
public:
    static constexpr size_t kCapacity = 256 * 1024;

    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

    // Holds the file's WriterLock until closed: a file another process
    // writes is refused with DownloadFailure::file_busy before a byte of it
    // changes, emptying included. `file` was opened for writing (with
    // O_APPEND when `append`); `path` names it in messages.
    void open(UniqueFd file, const std::string& path, bool append);
    // Every byte written from now on is also fed to `hash` and `check`, in
    // file order, so the file's digest is known at its end without reading
    // it again. They are only consistent after flush() or close().
    void hash_into(Sha256* hash, StreamCheck* check) {
        hash_ = hash;
        check_ = check;
    }
    bool is_open() const { return fd_.is_open(); }
    // The open file as the kernel knows it now; nullopt when closed.
    std::optional<FileIdentity> identity() const;
    // What close() left: the file's identity as it was closed.
    const std::optional<FileIdentity>& closed_identity() const { return closed_identity_; }

    // Asks the writer thread to make everything handed to it so far durable.
    // Returns at once; take_durable() later gives the offset it reached.
    void request_durable();
    // The file size up to which the data is durable, once a request since
    // the last call was served; nullopt otherwise.
    std::optional<std::int64_t> take_durable();
    // flush() and then fdatasync on this thread: every byte appended is
    // durable when it returns. Gives the file's size.
    std::int64_t make_durable();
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

    UniqueFd fd_;
    WriterLock lock_;
    std::optional<FileIdentity> closed_identity_;
    StreamCheck* check_ = nullptr;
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
    // The file's size as the writer thread left it, the point up to which it
    // started the kernel's write-back, and the durability requests.
    std::int64_t end_ = 0;
    std::int64_t write_back_from_ = 0;
    bool durable_asked_ = false;
    std::optional<std::int64_t> durable_at_;
    std::thread writer_;
};
