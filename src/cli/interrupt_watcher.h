#pragma once

#include <functional>
#include <thread>

// Turns Ctrl+C (and SIGTERM, SIGHUP) into a call on a thread of its own.
// The signal handler only writes one byte to a pipe; a thread reading the
// pipe calls `on_first` with the signal number. A second signal ends the
// process at once from the handler with _exit(128 + signal), whatever the
// first one's handling is doing, after a newline on a terminal.
class InterruptWatcher {
public:
    explicit InterruptWatcher(std::function<void(int signal)> on_first);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    void watch();

    std::function<void(int)> on_first_;
    std::thread thread_;
};
