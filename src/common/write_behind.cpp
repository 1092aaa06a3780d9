#include "common/write_behind.h"

namespace quorlin {

WriteBehind::WriteBehind(std::function<void()> write, std::chrono::milliseconds gather)
    : write_(std::move(write)), gather_(gather), thread_([this] { run(); }) {}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void WriteBehind::request() {
    {
        std::lock_guard lock(mutex_);
        ++requested_;
    }
    wake_.notify_one();
}

void WriteBehind::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = requested_;
    if (finished_ >= target) return;
    ++flushing_;
    wake_.notify_one();
    done_.wait(lock, [&] { return finished_ >= target; });
    --flushing_;
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || finished_ < requested_; });
        if (finished_ == requested_) break;  // stopping with nothing pending
        if (gather_.count() > 0) wake_.wait_for(lock, gather_, [&] { return stopping_ || flushing_ > 0; });
        const std::uint64_t taking = requested_;
        lock.unlock();
        write_();
        lock.lock();
        finished_ = taking;
        done_.notify_all();
    }
}

}  // namespace quorlin
