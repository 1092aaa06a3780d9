#include "downloader/transfer/split_probe.h"

#include "downloader/transfer/parallel_tuning.h"

SplitProbe::SplitProbe(const ParallelTuning& tuning, std::int64_t position, std::int64_t total)
    : tuning_(tuning), total_(total), first_position_(position) {}

void SplitProbe::held_by_limit(std::chrono::steady_clock::time_point now) {
    if (!held_at_ && first_at_) held_at_ = now;
}

void SplitProbe::released(std::chrono::steady_clock::time_point now) {
    if (!held_at_) return;
    held_for_ += now - *held_at_;
    held_at_.reset();
}

SplitProbe::Verdict SplitProbe::note(std::chrono::steady_clock::time_point now, std::int64_t position) {
    if (is_decided_) return Verdict::keep;
    // Timed from the first bytes: the handshake and the server's first
    // answer say nothing about the speed of the body.
    if (!first_at_) first_at_ = now;
    const auto elapsed = now - *first_at_;
    if (elapsed < tuning_.probe) return Verdict::undecided;
    is_decided_ = true;
    // A quarter of the time waiting for the limit: the limit, not the
    // server, sets this stream's pace.
    const auto held = held_for_ + (held_at_ ? now - *held_at_ : std::chrono::steady_clock::duration{});
    if (held.count() > 0 && held * 4 >= elapsed) return Verdict::keep;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(position - first_position_) / seconds : 0;
    if (rate >= tuning_.fast_stream) return Verdict::keep;
    const auto rest = static_cast<double>(total_ - position);
    if (total_ - position < tuning_.min_bytes &&
        rest < rate * std::chrono::duration<double>(tuning_.long_stream).count())
        return Verdict::keep;
    return Verdict::split;
}
