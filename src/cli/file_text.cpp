#include "cli/file_text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

std::string read_problem(int error_number) {
    switch (error_number) {
        case ENOENT: return "文件不存在";
        case EACCES: return "没有权限";
        case EISDIR: return "是一个文件夹";
        default: return "读取出错（系统错误代码 " + std::to_string(error_number) + "）";
    }
}

FileText read_file_text(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {std::nullopt, read_problem(errno)};
    // A folder opens for reading; only reading it fails.
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) return {std::nullopt, read_problem(EISDIR)};
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {std::nullopt, read_problem(errno)};
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return {std::move(text), {}};
}
