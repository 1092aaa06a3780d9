#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

// One queue of work run in the order it was posted, on a thread of its own,
// never two items at once. Whatever only the strand touches needs no lock,
// and nothing it calls out to runs under a lock of its caller's.
//
// The thread runs at the priority of the thread that made the strand: the
// window's lowered transfer threads only post to it, so the UI thread never
// waits behind one of them.
class Strand {
public:
    Strand();
    // Runs what is queued, then ends the thread and joins it. Never from the
    // strand's own work: its thread cannot join itself (std::thread ends
    // the program then, rather than leave a thread running on a freed strand).
    ~Strand();
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;

    // From any thread; returns at once. Dropped once the strand is closed.
    void post(std::function<void()> work);

    // Runs `work` on the strand and returns what it returns (or throws what
    // it throws), once everything posted before it has run. On the strand
    // itself it runs at once; so does it after `close`, when nothing else
    // runs any more.
    template <typename Work>
    auto call(Work&& work) -> std::invoke_result_t<Work&> {
        using Result = std::invoke_result_t<Work&>;
        if (is_current()) return work();
        std::packaged_task<Result()> task(std::ref(work));
        std::future<Result> result = task.get_future();
        if (!enqueue([&task] { task(); })) {
            wait_ended();
            return work();
        }
        return result.get();
    }

    // Whether the calling thread is the strand's.
    bool is_current() const { return std::this_thread::get_id() == thread_id_; }

    // Runs what is queued and ends the thread; later posts are dropped.
    void close();

private:
    bool enqueue(std::function<void()> work);
    // Until the thread ran the last of its queue and ended.
    void wait_ended();
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_cv_;
    std::deque<std::function<void()>> queue_;
    bool closing_ = false;
    bool ended_ = false;
    std::thread thread_;
    std::thread::id thread_id_;
};
