#include "downloader/transfer/split_probe.h"

#include "downloader/transfer/parallel_tuning.h"

SplitProbe::SplitProbe(const ParallelTuning& tuning, std::int64_t position, std::int64_t total)
    : tuning_(tuning), total_(total), first_position_(position) {}

SplitProbe::Verdict SplitProbe::note(std::chrono::steady_clock::time_point now, std::int64_t position) {
    if (is_decided_) return Verdict::keep;
    // Timed from the first bytes: the handshake and the server's first
    // answer say nothing about the speed of the body.
    if (!first_at_) first_at_ = now;
    const auto elapsed = now - *first_at_;
    if (elapsed < tuning_.probe) return Verdict::undecided;
    is_decided_ = true;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(position - first_position_) / seconds : 0;
    if (rate >= tuning_.fast_stream) return Verdict::keep;
    const auto rest = static_cast<double>(total_ - position);
    if (total_ - position < tuning_.min_bytes &&
        rest < rate * std::chrono::duration<double>(tuning_.long_stream).count())
        return Verdict::keep;
    return Verdict::split;
}
