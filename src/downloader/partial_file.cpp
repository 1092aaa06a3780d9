/*
 * Collects appended bytes in one fixed buffer and writes it to the descriptor when it is full,
 * flushed or closed; destruction drops what is still buffered, so an owner that wants those bytes
 * must flush or close first.
 */
#include "downloader/partial_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include "downloader/sha256.h"

namespace {

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("写入文件失败: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

PartialFile::~PartialFile() { discard_and_close(); }

void PartialFile::open(const std::string& path, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path + "'");
    buffer_.reset(new char[kCapacity]);
    used_ = 0;
}

void PartialFile::append(const char* data, size_t size) {
    if (hash_) hash_->update(data, size);
    while (size > 0) {
        // With 262000 bytes buffered, a 1000-byte chunk first adds 144, which fills and flushes
        // the buffer, and the other 856 start the next one.
        const size_t n = std::min(size, kCapacity - used_);
        std::memcpy(buffer_.get() + used_, data, n);
        used_ += n;
        data += n;
        size -= n;
        if (used_ == kCapacity) flush();
    }
}

void PartialFile::flush() {
    if (fd_ < 0 || used_ == 0) return;
    // Emptied before the write, so that after a failure a later flush or close cannot write the
    // same bytes a second time.
    const size_t size = std::exchange(used_, 0);
    write_all(fd_, buffer_.get(), size);
}

void PartialFile::close() {
    if (fd_ < 0) return;
    flush();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw std::runtime_error(std::string("关闭文件失败: ") + std::strerror(errno));
}

void PartialFile::discard_and_close() {
    used_ = 0;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}
