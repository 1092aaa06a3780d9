#include "cli/interrupt_watcher.h"

#include "cli/exit_status.h"
#include "common/unique_fd.h"

#include <atomic>
#include <utility>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Written by the destructor; no signal has this number.
constexpr unsigned char kShutdown = 0;

int pipe_fds[2] = {-1, -1};
// Signals that were ignored when the program started (nohup ignores
// SIGHUP): they stay ignored, and are neither caught nor reset.
bool ignored_at_start[NSIG] = {};
std::atomic<int> signals_seen{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free counter");
// Known before any signal: isatty is not one of the calls a handler may make.
bool stdout_is_terminal = false;

extern "C" void on_signal(int signal) {
    if (signals_seen.fetch_add(1) > 0) {
        // The progress lines end without a newline; the shell's prompt must
        // not start on one of them. Nothing is flushed or joined: the user
        // asked to end at once.
        if (stdout_is_terminal) {
            [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "\n", 1);
        }
        _exit(interrupted_status(signal));
    }
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &byte, 1);
    errno = saved;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void(int)> on_first) : on_first_(std::move(on_first)) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    thread_ = std::thread([this] { watch(); });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) {
        struct sigaction old {};
        ::sigaction(signal, nullptr, &old);
        ignored_at_start[signal] = old.sa_handler == SIG_IGN;
        if (!ignored_at_start[signal]) ::sigaction(signal, &action, nullptr);
    }
}

InterruptWatcher::~InterruptWatcher() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal : kSignals) {
        if (!ignored_at_start[signal]) ::sigaction(signal, &action, nullptr);
    }
    [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &kShutdown, 1);
    thread_.join();
    // Taken out of the handler's reach before they close.
    const UniqueFd read_end(std::exchange(pipe_fds[0], -1));
    const UniqueFd write_end(std::exchange(pipe_fds[1], -1));
}

void InterruptWatcher::watch() {
    unsigned char byte = kShutdown;
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte == kShutdown) return;
        on_first_(byte);
        // Only the first signal comes through here; the handler ends the
        // process at the second, so just wait for the shutdown byte.
    }
}
