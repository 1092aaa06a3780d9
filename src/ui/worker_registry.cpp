/*
 * Runs each body on a thread of its own and keeps that thread listed until it is joined, either by
 * a later spawn once it has ended or by stop_and_join, which the destructor calls.
 */
#include "ui/worker_registry.h"

#include <chrono>
#include <vector>

WorkerRegistry::~WorkerRegistry() { stop_and_join(); }

void WorkerRegistry::spawn(Body body) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (!it->ended) {
                ++it;
                continue;
            }
            ended.push_back(std::move(it->thread));
            it = workers_.erase(it);
        }
        auto worker = workers_.emplace(workers_.end());
        ++total_;
        // The lock held here keeps a quick body from marking itself ended before its thread is
        // assigned. The captured list iterator stays valid while other workers are erased.
        worker->thread = std::thread([this, worker, body = std::move(body)] {
            body([this] { return !stopping_.load(); });
            std::lock_guard lock(mutex_);
            worker->ended = true;
            --total_;
            cv_.notify_all();
        });
    }
    for (auto& thread : ended) thread.join();
}

size_t WorkerRegistry::running() const {
    std::lock_guard lock(mutex_);
    return total_;
}

bool WorkerRegistry::wait_all(int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return total_ == 0; });
}

void WorkerRegistry::stop_and_join() {
    stopping_ = true;
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined without it, since each ending thread needs mutex_ to
        // finish.
        all.swap(workers_);
    }
    for (auto& worker : all) worker.thread.join();
}
