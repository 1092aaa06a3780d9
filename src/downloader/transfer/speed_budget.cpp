/*
 * Time adds to a balance at the set rate and payments take from it; a negative balance is turned
 * into a wait. No timer runs: the balance is brought up to date whenever it is read or changed,
 * under one mutex. With no limit set, waiting and paying leave it alone.
 */
#include "downloader/transfer/speed_budget.h"

#include <algorithm>
#include <cmath>

namespace {

// What the bucket may hold: a tenth of a second of the limit, at least one
// largest piece libcurl hands over.
double capacity(std::int64_t rate) { return std::max(static_cast<double>(rate) / 10.0, 16384.0); }

}  // namespace

SpeedBudget::SpeedBudget(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    last_ = clock_();
}

void SpeedBudget::set_rate(std::int64_t bytes_per_second) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // The time up to now is credited at the old rate before the new one applies.
    refill_unlocked(now);
    const std::int64_t rate = std::max<std::int64_t>(bytes_per_second, 0);
    if (rate_ == 0) balance_ = 0;  // a new limit starts without a burst
    rate_ = rate;
    if (rate_ > 0) balance_ = std::min(balance_, capacity(rate_));
    // The refill returns early while there is no limit, so without this the unlimited time would
    // be credited at the new rate.
    last_ = now;
}

std::int64_t SpeedBudget::rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

void SpeedBudget::refill_unlocked(std::chrono::steady_clock::time_point now) const {
    if (rate_ <= 0 || now <= last_) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    balance_ = std::min(balance_ + seconds * static_cast<double>(rate_), capacity(rate_));
    last_ = now;
}

// Needs a refilled balance. Owing 50,000 bytes at 1,000,000 per second gives 50 ms; rounding up
// keeps a tiny debt from giving a zero wait.
std::chrono::nanoseconds SpeedBudget::wait_unlocked() const {
    if (rate_ <= 0 || balance_ >= 0) return std::chrono::nanoseconds(0);
    const double seconds = -balance_ / static_cast<double>(rate_);
    return std::max(std::chrono::nanoseconds(1),
                    std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9))));
}

std::chrono::nanoseconds SpeedBudget::wait_time() const {
    std::lock_guard lock(mutex_);
    if (rate_ <= 0) return std::chrono::nanoseconds(0);
    refill_unlocked(clock_());
    return wait_unlocked();
}

void SpeedBudget::pay(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (rate_ <= 0) return;
    // Refilling first applies the cap before the charge, so idle time beyond the cap cannot pay
    // for this piece.
    refill_unlocked(clock_());
    balance_ -= static_cast<double>(bytes);
}
