#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

// One speed limit for every connection of every download of an engine: each
// piece of a body waits here while anything is owed and is paid for as it is
// taken from its connection, so downloads share the limit however many run
// and however many connections each has, and a change applies to the next
// piece.
//
// A token bucket that may run into debt by one piece: a piece goes through
// while the balance is not negative, and the connection holds the next one
// until the debt is paid off at the limit's rate. A piece is never split (a
// held connection hands over the same piece again), and the debt keeps the
// average exact. The bucket holds at most a tenth of a second of the limit,
// so a connection that wakes a little late loses nothing and one that sat
// idle cannot burst.
class SpeedBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit SpeedBudget(Clock clock = {});
    SpeedBudget(const SpeedBudget&) = delete;
    SpeedBudget& operator=(const SpeedBudget&) = delete;

    // Bytes per second for everything together; 0 (or less) lifts the limit.
    void set_rate(std::int64_t bytes_per_second);
    std::int64_t rate() const;

    // How long a piece must wait until nothing is owed; zero for now.
    std::chrono::nanoseconds wait_time() const;
    // Pays for `bytes` already taken, into debt if need be.
    void pay(std::size_t bytes);

private:
    void refill_unlocked(std::chrono::steady_clock::time_point now) const;
    std::chrono::nanoseconds wait_unlocked() const;

    Clock clock_;
    mutable std::mutex mutex_;
    std::int64_t rate_ = 0;
    mutable double balance_ = 0;  // bytes that may go now; below zero, owed
    mutable std::chrono::steady_clock::time_point last_{};
};
