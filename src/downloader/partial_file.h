#pragma once

#include <cstddef>
#include <memory>
#include <string>

class Sha256;

// The partial file, written in large page-aligned pieces: the page cache
// handles those far better than the 8 KiB chunks the transfer is cut into.
// Bytes are counted when buffered, so every place where the counted size
// must be on disk (pause, stop, the end, a failure, a newer run taking over)
// flushes first.
class PartialFile {
public:
    static constexpr size_t kCapacity = 256 * 1024;

    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile();

    void open(const std::string& path, bool append);
    // Every byte appended from now on is also fed to `hash`, in file order,
    // so the file's digest is known at its end without reading it again.
    void hash_into(Sha256* hash) { hash_ = hash; }
    bool is_open() const { return fd_ >= 0; }
    void append(const char* data, size_t size);
    void flush();
    void close();
    // Drops what is buffered: only for a run that lost its claim (a newer run
    // flushed it already) or one whose write failed.
    void discard_and_close();

private:
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    Sha256* hash_ = nullptr;
};
