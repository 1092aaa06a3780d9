/*
 * Keeps a running 64-bit XXH3 checksum with its byte count, and holds the piecewise file reader
 * that the SHA-256 code also uses. The checksum state sits behind a pointer, so the xxHash types
 * stay in this file. The reader hands each piece to a callback and knows nothing of hashing.
 */
#include "downloader/transfer/stream_check.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <fcntl.h>

#include <xxhash.h>

namespace {

}  // namespace

// Owns the xxHash state. Copying is deleted because two owners would free the same pointer;
// StreamCheck copies the contents instead.
struct StreamCheck::State {
    XXH3_state_t* xxh = XXH3_createState();
    State() {
        if (!xxh) throw std::bad_alloc();
        XXH3_64bits_reset(xxh);
    }
    ~State() { XXH3_freeState(xxh); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

StreamCheck::StreamCheck() : state_(std::make_unique<State>()) {}

StreamCheck::~StreamCheck() = default;

StreamCheck::StreamCheck(const StreamCheck& other) : state_(std::make_unique<State>()), size_(other.size_) {
    XXH3_copyState(state_->xxh, other.state_->xxh);
}

StreamCheck& StreamCheck::operator=(const StreamCheck& other) {
    if (this != &other) {
        XXH3_copyState(state_->xxh, other.state_->xxh);
        size_ = other.size_;
    }
    return *this;
}

void StreamCheck::reset() {
    XXH3_64bits_reset(state_->xxh);
    size_ = 0;
}

void StreamCheck::update(const void* data, size_t size) {
    XXH3_64bits_update(state_->xxh, data, size);
    size_ += static_cast<std::int64_t>(size);
}

// Taking the digest does not alter the state, so updates may follow.
std::uint64_t StreamCheck::value() const { return XXH3_64bits_digest(state_->xxh); }

// `keep_going` is asked before every read, the first included; on false the sink keeps what it
// already got. The buffer is reused, so the sink must finish with the data before it returns.
bool read_file_pieces(int fd, std::int64_t limit, const std::function<void(const char*, size_t)>& sink,
                      const std::function<bool()>& keep_going, const std::string& what, size_t piece) {
    // Read once from start to end: tell the kernel, so it reads ahead far.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buffer(new char[piece]);
    std::int64_t offset = 0;
    while (limit < 0 || offset < limit) {
        if (keep_going && !keep_going()) return false;
        // With limit 10 and piece 4, full reads ask for 4, 4 and 2 bytes.
        const size_t want = limit < 0 ? piece : static_cast<size_t>(std::min<std::int64_t>(limit - offset, static_cast<std::int64_t>(piece)));
        const ssize_t n = ::pread(fd, buffer.get(), want, offset);
        if (n < 0) {
            // A signal interrupted the read before any data came, so the same offset is tried
            // again.
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error("读取文件失败", what, std::error_code(errno, std::generic_category()));
        }
        // End of file is the normal finish without a limit, but an error when a limit promised
        // more bytes.
        if (n == 0) {
            if (limit < 0) break;
            throw std::runtime_error("文件比预期短: '" + what + "'");
        }
        sink(buffer.get(), static_cast<size_t>(n));
        // Advances by what was actually read, so a short read continues from there.
        offset += n;
    }
    return true;
}
