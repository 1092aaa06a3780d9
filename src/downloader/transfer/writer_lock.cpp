#include "downloader/transfer/writer_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "downloader/download_outcome.h"

namespace {

struct Held {
    UniqueFd fd;
    int users = 0;
};

// By file, not by path text: two spellings of one path are one file.
std::mutex registry_mutex;
std::map<std::pair<dev_t, ino_t>, Held> registry;

}  // namespace

WriterLock::WriterLock(const std::string& path, bool must_exist) {
    // Read-only is enough for flock, and works on a file marked read-only.
    // A symlink is not followed: the lock is on what stands at the name.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT && !must_exist) return;
        throw std::system_error(errno, std::generic_category(), path);
    }
    take(std::move(fd), path);
}

WriterLock::WriterLock(int fd, const std::string& what) {
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) throw std::system_error(errno, std::generic_category(), what);
    take(std::move(own), what);
}

void WriterLock::take(UniqueFd fd, const std::string& path) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), path);
    const std::pair<dev_t, ino_t> file{info.st_dev, info.st_ino};
    std::lock_guard lock(registry_mutex);
    if (auto it = registry.find(file); it != registry.end()) {
        fd.reset();
        ++it->second.users;
    } else {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                throw DownloadError(DownloadFailure::file_busy, "文件正被另一个下载任务写入: " + path);
            }
            throw std::system_error(err, std::generic_category(), path);
        }
        registry[file] = Held{std::move(fd), 1};
    }
    held_ = true;
    file_ = file;
}

WriterLock::~WriterLock() { release(); }

WriterLock::WriterLock(WriterLock&& other) noexcept : held_(other.held_), file_(other.file_) { other.held_ = false; }

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        // Gives up the current share first, or its count would never reach zero.
        release();
        held_ = other.held_;
        file_ = other.file_;
        other.held_ = false;
    }
    return *this;
}

void WriterLock::release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(file_);
    if (it != registry.end() && --it->second.users == 0) registry.erase(it);
}
