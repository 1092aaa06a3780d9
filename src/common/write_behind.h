#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace quorlin {

// Runs a file's write on a thread of its own, a moment (`gather`) after the
// first request, so that a burst of changes costs one write: a list of small
// files changes the settings and the log several times per file, and
// rewriting a whole file for each change cost more than the files' own
// bytes. Requests made while a write runs are taken up together by the next.
// `flush` and the destructor write what is pending at once.
// Threads: `request` and `flush` from any thread; `write` runs on the
// writer's thread only, never two at a time.
class WriteBehind {
public:
    WriteBehind(std::function<void()> write, std::chrono::milliseconds gather);
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void request();
    // Returns once every write requested so far has run.
    void flush();

private:
    void run();

    const std::function<void()> write_;
    const std::chrono::milliseconds gather_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t requested_ = 0;
    std::uint64_t finished_ = 0;
    int flushing_ = 0;  // callers of `flush` waiting: no more gathering
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace quorlin
