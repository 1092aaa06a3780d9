#include <gmock/gmock.h>
#include <vector>

#include "downloader/transfer/speed_budget.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// As the transfer offers a piece: it goes when nothing is owed, and is paid
// for then; otherwise it waits the time given.
std::chrono::nanoseconds offer(SpeedBudget& budget, std::size_t bytes) {
    const auto wait = budget.wait_time();
    if (wait.count() == 0) budget.pay(bytes);
    return wait;
}

// Consumers that each try to take a 16 KiB piece every simulated millisecond,
// as held connections polling the budget would.
struct Simulation {
    Clock::time_point now{};
    SpeedBudget budget{[this] { return now; }};

    // Bytes let through in `duration` to `consumers` consumers.
    std::int64_t run(std::chrono::milliseconds duration, int consumers) {
        std::int64_t taken = 0;
        for (auto end = now + duration; now < end; now += 1ms) {
            for (int c = 0; c < consumers; ++c)
                if (offer(budget, 16384).count() == 0) taken += 16384;
        }
        return taken;
    }
};

TEST(SpeedBudget, WithoutALimitEverythingGoesAtOnce) {
    Simulation sim;
    EXPECT_EQ(offer(sim.budget, 1 << 20).count(), 0);
    EXPECT_EQ(sim.budget.wait_time().count(), 0);
    EXPECT_EQ(sim.run(10ms, 4), 10 * 4 * 16384);
}

TEST(SpeedBudget, HoldsTheLimitWhateverTheNumberOfConnections) {
    for (int consumers : {1, 2, 8, 16, 48}) {
        SCOPED_TRACE(consumers);
        Simulation sim;
        sim.budget.set_rate(1 << 20);  // 1 MiB/s
        const std::int64_t taken = sim.run(20s, consumers);
        // Exact but for the piece that may go into debt.
        EXPECT_NEAR(static_cast<double>(taken), 20.0 * (1 << 20), 16384.0 * 2);
    }
}

TEST(SpeedBudget, ARateBelowOnePieceASecondStillAverages) {
    Simulation sim;
    sim.budget.set_rate(4096);  // a 16 KiB piece every four seconds
    EXPECT_EQ(offer(sim.budget, 16384).count(), 0) << "the first piece goes into debt";
    EXPECT_EQ(offer(sim.budget, 16384), 4s) << "and the next one waits it off";
    EXPECT_NEAR(static_cast<double>(sim.run(40s, 3)), 40.0 * 4096, 16384.0);
}

TEST(SpeedBudget, AChangeAppliesAtOnceAndLiftingItLetsEverythingGo) {
    Simulation sim;
    sim.budget.set_rate(2 << 20);
    EXPECT_NEAR(static_cast<double>(sim.run(5s, 4)), 5.0 * (2 << 20), 16384.0 * 2);
    sim.budget.set_rate(256 << 10);
    EXPECT_NEAR(static_cast<double>(sim.run(5s, 4)), 5.0 * (256 << 10), 16384.0 * 2);
    EXPECT_EQ(sim.budget.rate(), 256 << 10);
    sim.budget.set_rate(0);
    EXPECT_EQ(sim.run(10ms, 2), 10 * 2 * 16384);
}

TEST(SpeedBudget, DownloadsThatStartAndEndShareOneBudget) {
    Simulation sim;
    sim.budget.set_rate(1 << 20);
    // One download of 4 connections, then three of them, then one again:
    // together they never get more than the limit.
    std::int64_t taken = sim.run(5s, 4);
    taken += sim.run(5s, 12);
    taken += sim.run(5s, 4);
    EXPECT_NEAR(static_cast<double>(taken), 15.0 * (1 << 20), 16384.0 * 2);
}

TEST(SpeedBudget, AnIdleBudgetDoesNotBurst) {
    Simulation sim;
    sim.budget.set_rate(1 << 20);
    sim.now += 60s;  // nothing asked for a minute
    // At most a tenth of a second saved up, on top of one second's worth.
    EXPECT_LE(sim.run(1s, 8), (1 << 20) + (1 << 20) / 10 + 16384);
}

}  // namespace
