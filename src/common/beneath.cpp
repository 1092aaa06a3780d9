#include "common/beneath.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quorlin {
namespace {

std::atomic<bool> walk_forced{false};

[[noreturn]] void fail(int code, const std::string& relative, const char* doing) {
    switch (code) {
    case ELOOP:
        throw BeneathError(code, "路径中有符号链接，为安全起见没有写入: " + relative);
    case EXDEV:
        throw BeneathError(code, "路径超出了下载文件夹: " + relative);
    default:
        throw BeneathError(code, std::string(doing) + " " + relative + ": " + std::strerror(code));
    }
}

// The names of `relative`, refused unless each is a plain name: '..' or a
// leading '/' would leave the folder, and an empty part or '.' means the path
// was put together wrongly somewhere, which is better reported than guessed at.
std::vector<std::string> split(const std::string& relative) {
    if (relative.empty()) throw BeneathError(EINVAL, "路径为空，无法使用");
    if (relative.front() == '/') fail(EXDEV, relative, "");
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") fail(EXDEV, relative, "");
        if (part.empty() || part == "." || part.find('\0') != std::string::npos)
            throw BeneathError(EINVAL, "路径中有空的部分或 '.'，无法使用: " + relative);
        parts.push_back(std::move(part));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

UniqueFd dup_root(int root_fd) {
    const int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail(errno, "", "无法打开下载文件夹");
    return UniqueFd(fd);
}

long call_openat2(int dir_fd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode where open would ignore it.
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = resolve;
    long fd;
    // EAGAIN means a rename raced the lookup; it settles at once.
    int tries = 0;
    do {
        fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 100)));
    return fd;
}

// One name in `dir_fd`, never followed when it is a symlink. Gives the errno,
// 0 when `out` holds the file.
int open_name(int dir_fd, const std::string& name, int flags, mode_t mode, UniqueFd& out) {
    int fd;
    do {
        fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    struct stat info {};
    if (fd < 0) {
        const int err = errno;
        // O_DIRECTORY meets a symlink as "not a folder"; the user should hear
        // the real reason it was refused.
        if (err == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            return ELOOP;
        return err;
    }
    out.reset(fd);
    // With O_PATH, O_NOFOLLOW hands out the symlink itself instead of refusing it.
    if ((flags & O_PATH) && ::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
        out.reset();
        return ELOOP;
    }
    return 0;
}

// Down from the root through the first `count` names, one at a time, each
// folder held open while the next name is looked up in it: a symlink put in
// place meanwhile is met as a symlink and refused, never walked through.
UniqueFd walk(int root_fd, const std::vector<std::string>& parts, size_t count, bool create, int last_flags,
              const std::string& relative) {
    UniqueFd current = dup_root(root_fd);
    for (size_t i = 0; i < count; ++i) {
        const int flags = (i + 1 == count ? last_flags : O_PATH) | O_DIRECTORY;
        UniqueFd next;
        int err = open_name(current.get(), parts[i], flags, 0, next);
        if (err == ENOENT && create) {
            // Someone else making the same folder at the same time is no failure.
            if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
                fail(errno, relative, "无法创建文件夹");
            err = open_name(current.get(), parts[i], flags, 0, next);
        }
        if (err != 0) fail(err, relative, "无法打开");
        current = std::move(next);
    }
    return current;
}

bool use_openat2() { return !walk_forced.load(std::memory_order_relaxed) && kernel_has_openat2(); }

}  // namespace

UniqueFd open_root_folder(const std::string& folder) {
    namespace fs = std::filesystem;
    if (folder.empty())
        throw fs::filesystem_error("没有选定下载文件夹", std::make_error_code(std::errc::invalid_argument));
    fs::create_directories(folder);
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw fs::filesystem_error("无法打开下载文件夹", folder, std::error_code(errno, std::system_category()));
    return UniqueFd(fd);
}

UniqueFd open_beneath(int root_fd, const std::string& relative, int flags, mode_t mode) {
    const std::vector<std::string> parts = split(relative);
    if (use_openat2()) {
        // RESOLVE_NO_SYMLINKS refuses a final symlink too; O_NOFOLLOW would
        // instead let O_PATH hand out the link itself.
        const long fd = call_openat2(root_fd, relative.c_str(), flags & ~O_NOFOLLOW, mode,
                                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        // EPERM may be a seccomp filter as well as the file's own answer:
        // the walk below asks again and gets the file's.
        if (errno != ENOSYS && errno != EPERM) fail(errno, relative, "无法打开");
    }
    const UniqueFd dir = walk(root_fd, parts, parts.size() - 1, false, O_PATH, relative);
    UniqueFd file;
    if (const int err = open_name(dir.get(), parts.back(), flags, mode, file); err != 0)
        fail(err, relative, "无法打开");
    return file;
}

UniqueFd make_folders_beneath(int root_fd, const std::string& relative_dir) {
    if (relative_dir.empty()) return dup_root(root_fd);
    try {
        return open_folder_beneath(root_fd, relative_dir);
    } catch (const BeneathError& error) {
        if (error.code() != ENOENT) throw;
    }
    const std::vector<std::string> parts = split(relative_dir);
    return walk(root_fd, parts, parts.size(), true, O_RDONLY, relative_dir);
}

UniqueFd open_folder_beneath(int root_fd, const std::string& relative_dir) {
    if (relative_dir.empty()) return dup_root(root_fd);
    // Readable rather than O_PATH, so the folder can be fsync'ed after a rename in it.
    return open_beneath(root_fd, relative_dir, O_RDONLY | O_DIRECTORY);
}

PlaceBeneath place_beneath(int root_fd, const std::string& relative, bool create) {
    split(relative);
    const size_t slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    PlaceBeneath place;
    place.dir = create ? make_folders_beneath(root_fd, folder) : open_folder_beneath(root_fd, folder);
    place.name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    return place;
}

bool kernel_has_openat2() {
    static const bool has = [] {
        const long fd = call_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
        if (fd >= 0) {
            const UniqueFd probe(static_cast<int>(fd));
            return true;
        }
        return errno != ENOSYS && errno != EPERM;
    }();
    return has;
}

void force_component_walk_for_tests(bool force) { walk_forced.store(force, std::memory_order_relaxed); }

}  // namespace quorlin
