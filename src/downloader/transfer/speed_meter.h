#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

// The speed a row shows: the bytes that arrived over the last few seconds,
// not since the last report. Pieces of several connections arrive in bursts,
// so a reading per half second jumped several-fold while the file grew
// steadily; over a window of seconds the bursts even out, and the remaining
// time computed from it stops jumping too.
class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit SpeedMeter(std::chrono::milliseconds window = std::chrono::seconds(3)) : window_(window) {}

    // Starts over from `received` bytes at `at` (a new answer).
    void restart(Clock::time_point at, std::int64_t received);
    // `received`: every byte that has arrived so far, in all.
    void note(Clock::time_point at, std::int64_t received);
    // Bytes per second over the window (or since the start, when shorter);
    // 0 until some time has passed.
    double speed() const;

private:
    struct Sample {
        Clock::time_point at;
        std::int64_t received;
    };
    std::chrono::milliseconds window_;
    std::deque<Sample> samples_;
};
