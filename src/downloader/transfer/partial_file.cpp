#include "downloader/transfer/partial_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <system_error>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include "downloader/transfer/sha256.h"
#include "downloader/transfer/stream_check.h"

namespace {

// The kernel is asked to start writing back every this many bytes: a later
// fdatasync then waits for little, and the page cache never holds gigabytes
// of one download's dirty pages.
constexpr std::int64_t kWriteBackStep = 8 * 1024 * 1024;

int sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// write() may take fewer bytes than asked, so the rest is offered again: if 100 KiB of 256 KiB are
// taken, the next round offers 156 KiB. A failure part-way leaves the earlier bytes in the file,
// though end_ does not count them.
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

// A destructor must not throw, so it takes the way out that reports no write error; bytes still
// buffered are lost unless close() came first.
PartialFile::~PartialFile() { discard_and_close(); }

void PartialFile::open(UniqueFd file, const std::string& path, bool append) {
    close();
    // Emptied only once the lock is ours: O_TRUNC would cut another
    // writer's file before the lock could refuse us.
    try {
        lock_ = WriterLock(file.get(), path);
        if (!append && ::ftruncate(file.get(), 0) != 0) {
            throw std::filesystem::filesystem_error("打开文件失败", path, std::error_code(errno, std::generic_category()));
        }
    } catch (...) {
        file.reset();
        lock_.release();
        throw;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        const int err = errno;
        file.reset();
        lock_.release();
        throw std::filesystem::filesystem_error("打开文件失败", path, std::error_code(err ? err : EINVAL, std::generic_category()));
    }
    fd_ = std::move(file);
    end_ = append ? static_cast<std::int64_t>(info.st_size) : 0;
    write_back_from_ = end_;
    durable_asked_ = false;
    durable_at_.reset();
    closed_identity_.reset();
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
        // A full buffer is handed over at once, so there is room at the start of each round. With
        // an empty buffer, 300 KiB become one piece of 256 KiB and 44 KiB that stay buffered.
        const size_t n = std::min(size, kCapacity - used_);
        std::memcpy(filling_.get() + used_, data, n);
        used_ += n;
        data += n;
        size -= n;
        if (used_ == kCapacity) hand_over();
    }
}

void PartialFile::flush() {
    if (!fd_.is_open()) return;
    if (used_ > 0) hand_over();
    wait_for_writer();
}

std::optional<FileIdentity> PartialFile::identity() const {
    if (!fd_.is_open()) return std::nullopt;
    return identity_of_fd(fd_.get());
}

void PartialFile::request_durable() {
    if (!fd_.is_open()) return;
    {
        std::lock_guard lock(mutex_);
        durable_asked_ = true;
    }
    changed_.notify_all();
}

std::optional<std::int64_t> PartialFile::take_durable() {
    std::lock_guard lock(mutex_);
    return std::exchange(durable_at_, std::nullopt);
}

std::int64_t PartialFile::make_durable() {
    flush();
    if (const int err = sync_data(fd_.get()); err != 0)
        throw std::system_error(err, std::generic_category(), "写入文件失败");
    std::lock_guard lock(mutex_);
    return end_;
}

void PartialFile::close() {
    if (!fd_.is_open()) return;
    std::exception_ptr failure;
    try {
        // Closed means on the disk: a checkpoint recorded after this holds.
        make_durable();
    } catch (...) {
        failure = std::current_exception();
    }
    stop_writer();
    closed_identity_ = identity_of_fd(fd_.get());
    if (const int err = fd_.close(); err != 0 && !failure)
        failure = std::make_exception_ptr(std::system_error(err, std::generic_category(), "关闭文件失败"));
    lock_.release();
    if (failure) std::rethrow_exception(failure);
}

void PartialFile::discard_and_close() {
    used_ = 0;
    if (!fd_.is_open()) return;
    stop_writer();
    closed_identity_ = identity_of_fd(fd_.get());
    fd_.reset();
    lock_.release();
}

void PartialFile::hand_over() {
    // Until pending_ is zero the writer thread reads writing_ without the mutex, so an earlier
    // swap would change the bytes under it.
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
        // failure_ stays set, so later waits throw it again until open() clears it.
        std::rethrow_exception(failure_);
    }
}

void PartialFile::write_pieces() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return pending_ > 0 || durable_asked_ || quit_; });
        if (pending_ == 0 && durable_asked_) {
            durable_asked_ = false;
            if (failure_) continue;
            const std::int64_t at = end_;
            lock.unlock();
            const int err = sync_data(fd_.get());
            lock.lock();
            if (err == 0) durable_at_ = at;
            else failure_ = std::make_exception_ptr(std::system_error(err, std::generic_category(), "写入文件失败"));
            continue;
        }
        if (pending_ == 0) return;
        const size_t size = pending_;
        if (!failure_) {
            const std::int64_t start = end_;
            std::int64_t write_back = write_back_from_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                write_all(fd_.get(), writing_.get(), size);
                if (hash_) hash_->update(writing_.get(), size);
                if (check_) check_->update(writing_.get(), size);
                const std::int64_t end = start + static_cast<std::int64_t>(size);
                if (end - write_back >= kWriteBackStep) {
                    ::sync_file_range(fd_.get(), write_back, end - write_back, SYNC_FILE_RANGE_WRITE);
                    write_back = end;
                }
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            failure_ = failure;
            if (!failure) {
                end_ = start + static_cast<std::int64_t>(size);
                write_back_from_ = write_back;
            }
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
