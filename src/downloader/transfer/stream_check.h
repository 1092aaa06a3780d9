#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A fast checksum (XXH3, 64 bits) of the bytes a download meant to write, in
// file order. Read back over the file before it takes its final name, it
// tells whether the disk holds what arrived: a file truncated, holed or
// written over by someone else while the transfer ran never becomes 完成.
// Far cheaper than a second SHA-256 of the file, which is all it needs to be.
class StreamCheck {
public:
    StreamCheck();
    ~StreamCheck();
    StreamCheck(const StreamCheck& other);
    StreamCheck& operator=(const StreamCheck& other);

    void reset();
    void update(const void* data, size_t size);
    std::int64_t size() const { return size_; }
    std::uint64_t value() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::int64_t size_ = 0;
};

// Reads the open file `fd` from its start, `limit` bytes (all of it when
// negative), feeding every piece to `sink` and asking `keep_going` between
// pieces of a few MiB; false when it said stop. Throws
// std::filesystem::filesystem_error when a read fails and std::runtime_error
// when the file is shorter than `limit`. `what` names the file in messages.
// `piece` is the size of each read: 4 MiB by default, large enough that the
// read calls cost nothing next to a SHA-256, small enough that a stop is
// noticed within a few milliseconds.
bool read_file_pieces(int fd, std::int64_t limit, const std::function<void(const char*, size_t)>& sink,
                      const std::function<bool()>& keep_going, const std::string& what,
                      size_t piece = 4 * 1024 * 1024);
