#include "downloader/transfer/speed_meter.h"

void SpeedMeter::restart(Clock::time_point at, std::int64_t received) {
    samples_.clear();
    samples_.push_back({at, received});
}

void SpeedMeter::note(Clock::time_point at, std::int64_t received) {
    if (samples_.empty()) {
        samples_.push_back({at, received});
        return;
    }
    if (at < samples_.back().at) at = samples_.back().at;
    samples_.push_back({at, received});
    // Keep one sample at or before the window's start, so the window is
    // always full once it can be.
    while (samples_.size() > 2 && samples_[1].at <= at - window_) samples_.pop_front();
}

double SpeedMeter::speed() const {
    if (samples_.size() < 2) return 0.0;
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    if (seconds <= 0 || last.received <= first.received) return 0.0;
    return static_cast<double>(last.received - first.received) / seconds;
}
