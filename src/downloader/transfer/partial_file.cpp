#include "downloader/transfer/partial_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include "downloader/transfer/sha256.h"

namespace {

void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error code tells a full disk from a read-only one.
            throw std::system_error(errno, std::generic_category(), "写入文件失败");
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

PartialFile::~PartialFile() { discard_and_close(); }

void PartialFile::open(const std::string& path, bool append) {
    close();
    // Emptied only once the lock is ours: O_TRUNC would cut another
    // writer's file before the lock could refuse us.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) throw std::filesystem::filesystem_error("打开文件失败", path, std::error_code(errno, std::generic_category()));
    try {
        lock_ = WriterLock(path);
        if (!append && ::ftruncate(fd, 0) != 0) {
            throw std::filesystem::filesystem_error("打开文件失败", path, std::error_code(errno, std::generic_category()));
        }
    } catch (...) {
        ::close(fd);
        lock_.release();
        throw;
    }
    fd_ = fd;
    filling_.reset(new char[kCapacity]);
    writing_.reset(new char[kCapacity]);
    used_ = 0;
    pending_ = 0;
    quit_ = false;
    failure_ = nullptr;
    writer_ = std::thread([this] { write_pieces(); });
}

void PartialFile::append(const char* data, size_t size) {
    while (size > 0) {
        const size_t n = std::min(size, kCapacity - used_);
        std::memcpy(filling_.get() + used_, data, n);
        used_ += n;
        data += n;
        size -= n;
        if (used_ == kCapacity) hand_over();
    }
}

void PartialFile::flush() {
    if (fd_ < 0) return;
    if (used_ > 0) hand_over();
    wait_for_writer();
}

void PartialFile::close() {
    if (fd_ < 0) return;
    std::exception_ptr failure;
    try {
        flush();
    } catch (...) {
        failure = std::current_exception();
    }
    stop_writer();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && !failure)
        failure = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "关闭文件失败"));
    lock_.release();
    if (failure) std::rethrow_exception(failure);
}

void PartialFile::discard_and_close() {
    used_ = 0;
    if (fd_ < 0) return;
    stop_writer();
    ::close(std::exchange(fd_, -1));
    lock_.release();
}

void PartialFile::hand_over() {
    wait_for_writer();
    {
        std::lock_guard lock(mutex_);
        std::swap(filling_, writing_);
        pending_ = std::exchange(used_, 0);
    }
    changed_.notify_all();
}

void PartialFile::wait_for_writer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_ == 0; });
    if (failure_) {
        // What follows a failed piece must never be written after it.
        used_ = 0;
        std::rethrow_exception(failure_);
    }
}

void PartialFile::write_pieces() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return pending_ > 0 || quit_; });
        if (pending_ == 0) return;
        const size_t size = pending_;
        if (!failure_) {
            lock.unlock();
            std::exception_ptr failure;
            try {
                write_all(fd_, writing_.get(), size);
                if (hash_) hash_->update(writing_.get(), size);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
        }
        pending_ = 0;
        changed_.notify_all();
    }
}

void PartialFile::stop_writer() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}
