#include <gmock/gmock.h>

#include "downloader/transfer/parallel_tuning.h"
#include "downloader/transfer/split_probe.h"

namespace {

using namespace std::chrono_literals;
using Verdict = SplitProbe::Verdict;
using Clock = std::chrono::steady_clock;

struct ProbeCase {
    const char* name;
    std::chrono::milliseconds at;  // since the first bytes
    std::int64_t position;         // end of the file then; the stream began at 0
    Verdict expected;
    // The stream waited for the speed limit from 100 ms after its first
    // bytes for this long (none when zero).
    std::chrono::milliseconds held = 0ms;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class SplitProbeTest : public ::testing::TestWithParam<ProbeCase> {};

// 1 MiB/s is the line between slow and fast here; 40 MiB in all, 4 MiB
// minimum unless the rest would take more than 8 s.
TEST_P(SplitProbeTest, DecidesOnceFromTheSpeedOfTheFirstMoment) {
    ParallelTuning tuning;
    tuning.probe = 500ms;
    tuning.fast_stream = 1 << 20;
    tuning.min_bytes = 4 << 20;
    tuning.long_stream = 8s;
    SplitProbe probe(tuning, 0, 40 << 20);
    const Clock::time_point start{};

    EXPECT_EQ(probe.note(start, 16 << 10), Verdict::undecided);
    if (GetParam().held > 0ms) {
        probe.held_by_limit(start + 100ms);
        probe.released(start + 100ms + GetParam().held);
    }
    EXPECT_EQ(probe.note(start + GetParam().at, GetParam().position), GetParam().expected);
    EXPECT_EQ(probe.note(start + 10s, 1 << 20), GetParam().expected == Verdict::undecided ? Verdict::split : Verdict::keep)
        << "a decision is not taken back";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitProbeTest,
    ::testing::Values(ProbeCase{"too_early", 499ms, 100 << 10, Verdict::undecided},
                      ProbeCase{"slow_splits", 500ms, 100 << 10, Verdict::split},
                      ProbeCase{"fast_keeps_one_stream", 1s, 2 << 20, Verdict::keep},
                      ProbeCase{"little_left_keeps_one_stream", 60s, 37 << 20, Verdict::keep},
                      // 0.31 MiB/s: the last 3 MiB would take ten seconds more.
                      ProbeCase{"little_left_at_a_crawl_splits", 120s, 37 << 20, Verdict::split},
                      // Slow because the speed limit held it: more connections
                      // would only share the limit.
                      ProbeCase{"held_by_the_limit_keeps_one_stream", 500ms, 100 << 10, Verdict::keep, 125ms},
                      // Held a moment (the limit's first debt), slow by itself.
                      ProbeCase{"held_a_moment_still_splits", 500ms, 100 << 10, Verdict::split, 100ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
