#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

struct ParallelTuning;

// Whether a running single stream is worth splitting over several
// connections. Extra connections only pay off where one connection is held
// below what the line carries, as a CDN that caps each connection does; on a
// link one stream already fills, they add nothing but CPU time (more TLS, the
// reordering), and on a fast link that time is what limits the download. So
// the first stream runs for a moment and its speed decides. A small file
// stays on one stream unless that stream is so slow that its rest would still
// take long.
class SplitProbe {
public:
    enum class Verdict { undecided, split, keep };

    // `position`: where the stream's body starts in the file.
    SplitProbe(const ParallelTuning& tuning, std::int64_t position, std::int64_t total);

    // After bytes reached the file; `position` is its end now. Gives split
    // or keep once, then keep.
    Verdict note(std::chrono::steady_clock::time_point now, std::int64_t position);
    // The stream waits for the speed limit from `now` / goes on. A stream
    // that spent a good part of the moment waiting runs as fast as the limit
    // lets it: more connections would only share the same limit (and fetch
    // ranges twice while they wait their turn), so it is kept. One that is
    // slow by itself, below the limit, is still split.
    void held_by_limit(std::chrono::steady_clock::time_point now);
    void released(std::chrono::steady_clock::time_point now);

private:
    const ParallelTuning& tuning_;
    std::int64_t total_;
    std::int64_t first_position_;
    std::optional<std::chrono::steady_clock::time_point> first_at_;
    bool is_decided_ = false;
    std::optional<std::chrono::steady_clock::time_point> held_at_;
    std::chrono::steady_clock::duration held_for_{};
};
