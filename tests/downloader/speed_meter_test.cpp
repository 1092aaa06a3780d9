#include "downloader/transfer/speed_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = SpeedMeter::Clock;

struct Sample {
    std::chrono::milliseconds at;
    std::int64_t received;
};

struct MeterCase {
    const char* name;
    std::vector<Sample> samples;  // the first restarts the meter
    double expected;              // bytes per second
};

class SpeedMeterTest : public ::testing::TestWithParam<MeterCase> {};

TEST_P(SpeedMeterTest, ReadsTheBytesOfTheLastSeconds) {
    const MeterCase& c = GetParam();
    SpeedMeter meter(3s);
    const Clock::time_point t0{};
    for (size_t i = 0; i < c.samples.size(); ++i) {
        if (i == 0) meter.restart(t0 + c.samples[i].at, c.samples[i].received);
        else meter.note(t0 + c.samples[i].at, c.samples[i].received);
    }
    EXPECT_NEAR(meter.speed(), c.expected, c.expected * 1e-9 + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedMeterTest,
    ::testing::Values(
        MeterCase{"nothing_yet", {{0ms, 0}}, 0.0},
        // A resumed file: what was on disk before is not speed.
        MeterCase{"resume_counts_only_new_bytes", {{0ms, 5'000'000}, {500ms, 5'500'000}}, 1'000'000.0},
        // Bursts of several connections: 0.5 s readings of 4, 0, 4, 0 MB/s
        // come out as the steady 2 MB/s the file grows at.
        MeterCase{"bursts_even_out",
                  {{0ms, 0}, {500ms, 2'000'000}, {1000ms, 2'000'000}, {1500ms, 4'000'000}, {2000ms, 4'000'000},
                   {2500ms, 6'000'000}, {3000ms, 6'000'000}},
                  2'000'000.0},
        // After the window only its last seconds count: a fast start no
        // longer lifts a slow middle.
        MeterCase{"old_bytes_leave_the_window",
                  {{0ms, 0}, {1000ms, 10'000'000}, {2000ms, 10'100'000}, {3000ms, 10'200'000}, {4000ms, 10'300'000},
                   {5000ms, 10'400'000}},
                  100'000.0},
        MeterCase{"stalled_reads_zero", {{0ms, 0}, {1000ms, 1000}, {5000ms, 1000}, {8000ms, 1000}}, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
