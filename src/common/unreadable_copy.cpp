#include "common/unreadable_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <utility>
#include <unistd.h>
#include <vector>

#include "common/atomic_file.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"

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

// A copy's place in the order copies were made: its time stamp, then its
// number within that second (the unsuffixed name is the first).
struct CopyOrder {
    std::string stamp;
    long number = 0;
    auto operator<=>(const CopyOrder&) const = default;
};

std::optional<CopyOrder> copy_order(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string rest = name.substr(prefix.size());
    constexpr size_t kStampSize = 15;  // YYYYMMDD-HHMMSS
    if (rest.size() < kStampSize) return std::nullopt;
    CopyOrder order{rest.substr(0, kStampSize), 1};
    if (rest.size() > kStampSize) {
        if (rest[kStampSize] != '-' || rest.size() == kStampSize + 1 || rest.size() > kStampSize + 10) return std::nullopt;
        order.number = 0;
        for (char c : rest.substr(kStampSize + 1)) {
            if (c < '0' || c > '9') return std::nullopt;
            order.number = order.number * 10 + (c - '0');
        }
    }
    return order;
}

std::vector<std::pair<CopyOrder, fs::path>> existing_copies(const fs::path& dir, const std::string& prefix) {
    std::vector<std::pair<CopyOrder, fs::path>> copies;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto order = copy_order(it->path().filename().string(), prefix)) copies.emplace_back(*order, it->path());
    }
    std::sort(copies.begin(), copies.end());
    return copies;
}

// Keeps the newest few in the order they were made, and never `just_made`.
void drop_oldest_copies(const fs::path& dir, const std::string& prefix, const fs::path& just_made) {
    auto copies = existing_copies(dir, prefix);
    std::erase_if(copies, [&](const auto& copy) { return copy.second == just_made; });
    if (copies.size() + 1 <= kCopiesKept) return;
    std::error_code ec;
    for (size_t i = 0; i + kCopiesKept < copies.size() + 1; ++i) fs::remove(copies[i].second, ec);
}

}  // namespace

std::optional<std::string> keep_unreadable_copy(const std::string& path, std::string& error) {
    // Absolute, so the line that names the copy says where it really is.
    std::error_code ec;
    const fs::path original = fs::absolute(resolve_links(path), ec);
    fs::path dir = original.parent_path();
    if (dir.empty()) dir = ".";

    const UniqueFd in(::open(original.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        error = error_text(errno, original.string());
        return std::nullopt;
    }
    const std::string prefix = original.filename().string() + ".bad-";
    const std::string now = stamp();
    const std::string base = (dir / prefix).string() + now;
    // Numbers within one second only grow: a name freed by pruning is never
    // given again, or the newest copy would sort as the oldest.
    int first = 1;
    for (const auto& [order, path] : existing_copies(dir, prefix)) {
        if (order.stamp == now && order.number >= first) first = static_cast<int>(order.number) + 1;
    }
    std::string copy;
    UniqueFd out;
    for (int n = first; !out; ++n) {
        copy = n == 1 ? base : base + "-" + std::to_string(n);
        out.reset(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out && (errno != EEXIST || n >= first + 1000)) {
            error = error_text(errno, copy);
            return std::nullopt;
        }
    }

    char buf[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += w;
        }
        if (err != 0) break;
    }
    if (const int closed = out.close(); closed != 0 && err == 0) err = closed;
    if (err != 0) {
        ::unlink(copy.c_str());
        error = error_text(err, copy);
        return std::nullopt;
    }
    drop_oldest_copies(dir, prefix, copy);
    return copy;
}

}  // namespace quorlin
