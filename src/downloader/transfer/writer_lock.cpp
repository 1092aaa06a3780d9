#include "downloader/transfer/writer_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "downloader/download_outcome.h"

namespace {

struct Held {
    int fd = -1;
    int users = 0;
};

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::pair<std::string, const void*>, Held>& registry() {
    static std::map<std::pair<std::string, const void*>, Held> held;
    return held;
}

}  // namespace

WriterLock::WriterLock(const std::string& path, const void* owner, bool must_exist) {
    std::lock_guard lock(registry_mutex());
    auto& held = registry();
    const auto key = std::make_pair(path, owner);
    if (auto it = held.find(key); it != held.end()) {
        ++it->second.users;
        path_ = path;
        owner_ = owner;
        return;
    }
    // Read-only is enough for flock, and works on a file marked read-only.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !must_exist) return;
        throw std::system_error(errno, std::generic_category(), path);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            throw DownloadError(DownloadFailure::file_busy, "文件正被另一个下载任务写入: " + path);
        }
        throw std::system_error(err, std::generic_category(), path);
    }
    held[key] = Held{fd, 1};
    path_ = path;
    owner_ = owner;
}

WriterLock::~WriterLock() { release(); }

WriterLock::WriterLock(WriterLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), owner_(std::exchange(other.owner_, nullptr)) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void WriterLock::release() {
    if (path_.empty()) return;
    std::lock_guard lock(registry_mutex());
    auto& held = registry();
    auto it = held.find({path_, owner_});
    if (it != held.end() && --it->second.users == 0) {
        ::close(it->second.fd);
        held.erase(it);
    }
    path_.clear();
    owner_ = nullptr;
}
