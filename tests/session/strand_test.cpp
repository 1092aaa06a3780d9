// The owner's strand: what is posted runs in order and never beside anything
// else posted, whoever posts it; a call from the strand's own work does not
// wait for itself.
#include <atomic>
#include <gmock/gmock.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include "session/strand.h"

TEST(Strand, RunsWorkFromManyThreadsOneAtATimeEachThreadsInItsOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);  // touched on the strand only
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
        Strand strand;
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto work = [&, t, i] {
                        if (inside.fetch_add(1) != 0) overlapped = true;
                        seen[t].push_back(i);
                        inside.fetch_sub(1);
                    };
                    // Half of them wait for their turn, as the front ends' actions do.
                    if (i % 2 == 0) {
                        strand.post(work);
                    } else {
                        strand.call(work);
                    }
                }
            });
        }
        for (auto& poster : posters) poster.join();
    }  // closing runs what is still queued
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(Strand, ACallFromItsOwnWorkRunsAtOnceAndAFailureReachesTheCaller) {
    Strand strand;
    const int nested = strand.call([&] { return strand.call([] { return 7; }) + 1; });
    EXPECT_EQ(nested, 8);
    EXPECT_THROW(strand.call([]() -> int { throw std::runtime_error("磁盘已满"); }), std::runtime_error);
    // The strand lives on after a failure, posted or called.
    strand.post([] { throw std::runtime_error("ignored"); });
    EXPECT_EQ(strand.call([] { return 1; }), 1);
    strand.close();
    EXPECT_EQ(strand.call([] { return 2; }), 2) << "after close, on the caller's thread";
}
