#include "common/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlin {
namespace {

std::string error_text(int err, const std::string& path) { return std::string(std::strerror(err)) + ": '" + path + "'"; }

std::atomic<unsigned> temp_counter{0};

}  // namespace

std::optional<std::string> write_file_atomically(const std::string& path, std::string_view content) {
    namespace fs = std::filesystem;
    const fs::path target(path);

    mode_t mode = 0666;  // narrowed by the umask at open()
    bool keep_mode = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // A rename would happily replace a file the user marked read-only
        // (and root ignores the mark altogether), so honour the mark here.
        if ((st.st_mode & S_IWUSR) == 0) return error_text(EACCES, path);
        mode = st.st_mode & 07777;
        keep_mode = true;
    }

    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string temp = (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(temp_counter.fetch_add(1))))
                                 .string();

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return error_text(errno, path);

    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return error_text(err, path);
    };
    if (keep_mode && ::fchmod(fd, mode) != 0) return fail(errno);
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // No fsync: the settings and the log are rewritten on the UI thread at
    // every change, and a flush to disk there stalls the window for tens of
    // milliseconds. The rename alone already keeps a crashed or failed write
    // from touching the previous file.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return error_text(err, path);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return error_text(err, path);
    }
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
