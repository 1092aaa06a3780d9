#include "session/strand.h"

Strand::Strand() {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
}

Strand::~Strand() { close(); }

void Strand::post(std::function<void()> work) { enqueue(std::move(work)); }

bool Strand::enqueue(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return false;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
    return true;
}

void Strand::wait_ended() {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [this] { return ended_; });
}

void Strand::close() {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        closing_ = true;
    }
    wake_.notify_one();
    if (!is_current()) thread_.join();
}

void Strand::run() {
    {
        // The constructor has set thread_id_ once it lets go of the lock.
        std::lock_guard lock(mutex_);
    }
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) {
                ended_ = true;
                lock.unlock();
                ended_cv_.notify_all();
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            work();
        } catch (...) {
            // Nothing may end the strand; a `call` gets its exception through its future.
        }
    }
}
