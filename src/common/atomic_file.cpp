#include "common/atomic_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace quorlin {
namespace {

namespace fs = std::filesystem;

std::string error_text(int err, const std::string& path) { return std::string(std::strerror(err)) + ": '" + path + "'"; }

// Temporary files this process is writing right now. Another store or thread
// saving the same file must not sweep them away as leftovers.
std::mutex in_use_mutex;
std::set<std::string> temps_in_use;

void mark_in_use(const std::string& temp, bool in_use) {
    std::lock_guard lock(in_use_mutex);
    if (in_use) {
        temps_in_use.insert(temp);
    } else {
        temps_in_use.erase(temp);
    }
}

std::string temp_prefix(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }

bool write_all(int fd, std::string_view content) {
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Another process's temporary file may still be on its way to a rename, so
// only files whose writer is certainly gone are removed: a process id that no
// longer exists, or our own id on a file we are not writing (an earlier
// process that had the same id).
void remove_leftovers(const fs::path& dir, const fs::path& target) {
    const std::string prefix = temp_prefix(target);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789-") != std::string::npos)
            continue;
        // Longer than any process id the kernel hands out: no live writer.
        const long long pid = dash > 10 ? -1 : std::stoll(rest.substr(0, dash));
        bool writer_gone;
        if (pid < 0 || pid > INT_MAX) {
            writer_gone = true;
        } else if (pid == ::getpid()) {
            std::lock_guard lock(in_use_mutex);
            writer_gone = temps_in_use.count(it->path().string()) == 0;
        } else {
            writer_gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        }
        if (writer_gone) fs::remove(it->path(), ec);
        ec.clear();
    }
}

// The fall-back when the folder refuses a new file: overwrite from the start,
// then cut to the new length. Should the write itself fail (a full disk while
// the file grows), the old bytes, all still in the file's own blocks, are put
// back so the file is not left torn.
std::optional<std::string> rewrite_in_place(const std::string& path, std::string_view content, mode_t mode,
                                            bool change_mode) {
    const auto old = read_whole_file(path);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return error_text(errno, path);
    int err = 0;
    if (change_mode && ::fchmod(fd.get(), mode) != 0) err = errno;
    if (err == 0 && !write_all(fd.get(), content)) {
        err = errno;
        if (old && ::lseek(fd.get(), 0, SEEK_SET) == 0 && write_all(fd.get(), *old)) {
            if (::ftruncate(fd.get(), static_cast<off_t>(old->size())) != 0) {
                // Nothing more can be done; the error below is reported.
            }
        }
    }
    if (err == 0 && ::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) err = errno;
    if (const int closed = fd.close(); closed != 0 && err == 0) err = closed;
    if (err != 0) return error_text(err, path);
    return std::nullopt;
}

bool folder_refuses(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::string resolve_links(const std::string& path) {
    fs::path current(path);
    // The same bound the kernel uses before it reports a loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current.string();
        std::error_code ec;
        const fs::path next = fs::read_symlink(current, ec);
        if (ec) return current.string();
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current.string();
}

std::optional<std::string> write_file_atomically(const std::string& path, std::string_view content, bool owner_only,
                                                 bool* narrowed) {
    if (narrowed) *narrowed = false;
    const std::string real_path = resolve_links(path);
    const fs::path target(real_path);

    mode_t mode = 0600;
    bool keep_mode = false;
    struct stat st {};
    if (::stat(real_path.c_str(), &st) == 0) {
        // A rename would happily replace a file the user marked read-only
        // (and root ignores the mark altogether), so honour the mark here.
        if ((st.st_mode & S_IWUSR) == 0) return error_text(EACCES, path);
        mode = st.st_mode & 07777;
        keep_mode = true;
        if (owner_only && (mode & (S_IRGRP | S_IROTH)) != 0) {
            mode &= ~static_cast<mode_t>(077);
            if (narrowed) *narrowed = true;
        }
    }

    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = (dir / temp_prefix(target)).string() + std::to_string(::getpid()) + "-";

    // Numbered from 0 at every call: O_EXCL skips names still taken, whether
    // by another thread or by a crashed process that had the same id.
    std::string temp;
    UniqueFd fd;
    for (unsigned n = 0; !fd; ++n) {
        temp = prefix + std::to_string(n);
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd && (errno != EEXIST || n >= 100000)) {
            const int err = errno;
            if (keep_mode && folder_refuses(err)) return rewrite_in_place(real_path, content, mode, narrowed && *narrowed);
            return error_text(err, path);
        }
    }
    mark_in_use(temp, true);

    auto fail = [&](int err) {
        fd.reset();
        ::unlink(temp.c_str());
        mark_in_use(temp, false);
        return error_text(err, path);
    };
    // The temporary file holds the same content as the real one, so it
    // takes the real one's mode before any byte is in it.
    if (keep_mode && ::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (!write_all(fd.get(), content)) return fail(errno);
    // No fsync: the settings and the log are rewritten after every burst of
    // changes, and a flush to disk each time costs tens of milliseconds
    // (stalling the window where a test or a tool writes on its UI thread).
    // The rename alone already keeps a crashed or failed write from touching
    // the previous file.
    if (const int closed = fd.close(); closed != 0) return fail(closed);
    if (::rename(temp.c_str(), real_path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        mark_in_use(temp, false);
        // A sticky folder may let us write our own file but not replace it.
        if (keep_mode && folder_refuses(err)) return rewrite_in_place(real_path, content, mode, narrowed && *narrowed);
        return error_text(err, path);
    }
    mark_in_use(temp, false);
    remove_leftovers(dir, target);
    return std::nullopt;
}

std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

}  // namespace quorlin
