#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Threads a window part starts for work that may take seconds (the
// connection tests, a file's SHA-256): owned here and joined, never left
// running behind the window. Each body is given a keep_going that turns
// false when the owner goes; a probe notices it within a second, a digest
// between pieces.
class WorkerRegistry {
public:
    using Body = std::function<void(const std::function<bool()>& keep_going)>;

    WorkerRegistry() = default;
    ~WorkerRegistry();
    WorkerRegistry(const WorkerRegistry&) = delete;
    WorkerRegistry& operator=(const WorkerRegistry&) = delete;

    void spawn(Body body);
    size_t running() const;
    // True when every worker ended within `timeout_ms`.
    bool wait_all(int timeout_ms) const;
    // Tells every worker to stop and waits for them.
    void stop_and_join();

private:
    struct Worker {
        std::thread thread;
        bool ended = false;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::list<Worker> workers_;
    size_t total_ = 0;
    std::atomic<bool> stopping_{false};
};
