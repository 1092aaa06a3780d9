#include "common/unreadable_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "common/atomic_file.h"
#include "common/timestamp.h"

namespace quorlin {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopiesKept = 3;

std::string error_text(int err, const std::string& path) { return std::string(std::strerror(err)) + ": '" + path + "'"; }

std::string stamp() {
    const LocalDateTime t = local_now();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

// Names carry the time of the copy, so their order is their age.
void drop_oldest_copies(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> copies;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().compare(0, prefix.size(), prefix) == 0) copies.push_back(it->path());
    }
    if (copies.size() <= kCopiesKept) return;
    std::sort(copies.begin(), copies.end());
    for (size_t i = 0; i + kCopiesKept < copies.size(); ++i) fs::remove(copies[i], ec);
}

}  // namespace

std::optional<std::string> keep_unreadable_copy(const std::string& path, std::string& error) {
    const fs::path original(resolve_links(path));
    fs::path dir = original.parent_path();
    if (dir.empty()) dir = ".";

    const int in = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = error_text(errno, original.string());
        return std::nullopt;
    }
    const std::string prefix = original.filename().string() + ".bad-";
    const std::string base = (dir / prefix).string() + stamp();
    std::string copy;
    int out = -1;
    for (int n = 1; out < 0; ++n) {
        copy = n == 1 ? base : base + "-" + std::to_string(n);
        out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0 && (errno != EEXIST || n >= 1000)) {
            error = error_text(errno, copy);
            ::close(in);
            return std::nullopt;
        }
    }

    char buf[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += w;
        }
        if (err != 0) break;
    }
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(copy.c_str());
        error = error_text(err, copy);
        return std::nullopt;
    }
    drop_oldest_copies(dir, prefix);
    return copy;
}

}  // namespace quorlin
