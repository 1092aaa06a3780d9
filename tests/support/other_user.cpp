/*
 * Lets a test run code as an unprivileged user and prepares files for that user. A forked child
 * drops root, runs the body and sends its text back through a pipe, which the parent reads to the
 * end before it collects the exit status. When the tests do not run as root, the body runs under
 * the current account and files keep their owner and place.
 */
#include "support/other_user.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace quorlin::test {
namespace {

// Used both as user id and as group id.
constexpr uid_t kNobody = 65534;

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    // A write to a pipe may take only part of the text, so the loop goes on from what was
    // accepted.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string run_as_other_user(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        std::string result;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. If a step fails the body is not run, as it would still hold rights it is meant
        // to lack.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            result = "could not become nobody";
        } else {
            result = body();
        }
        write_all(fds[1], result);
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads until the child's end is closed, and only then waits for it. Waiting first would hang
    // on a result larger than the pipe can hold, with the child blocked in write.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal or leaving with another code is reported in place of whatever
    // text it managed to send.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
    return out;
}

void give_to_other_user(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    if (::chown(path.c_str(), kNobody, kNobody) != 0) {
        // The test's own expectations will show what went wrong.
    }
}

namespace {

// Everyone may read and enter, but only the owner may write. The execute bits serve folders and
// copied programs alike.
const auto kEveryone = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec;

}  // namespace

FilesForOtherUser::FilesForOtherUser() {
    if (::geteuid() != 0) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "quorlin-shared-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so pattern holds the real name
    // afterwards.
    if (!::mkdtemp(pattern.data())) return;  // the files stay in place, and the run says why it failed
    folder_ = pattern;
    std::error_code error;
    std::filesystem::permissions(folder_, kEveryone, error);
}

FilesForOtherUser::~FilesForOtherUser() {
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

// Copies are named by file name alone, so a second file of the same name replaces the first copy.
// If copying fails, the original path is returned.
std::filesystem::path FilesForOtherUser::reachable(const std::filesystem::path& file) {
    if (folder_.empty()) return file;
    const std::filesystem::path copy = folder_ / file.filename();
    std::error_code error;
    if (!std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, error)) return file;
    std::filesystem::permissions(copy, kEveryone, error);
    return copy;
}

}  // namespace quorlin::test
