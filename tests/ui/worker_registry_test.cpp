#include "ui/worker_registry.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

// A worker that would run for ever unless told to stop: the owner going
// stops it and waits for it, so nothing runs on behind a closed window.
TEST(WorkerRegistryTest, GoingStopsAndJoinsEveryWorker) {
    std::atomic<int> stopped{0};
    std::atomic<int> started{0};
    {
        WorkerRegistry workers;
        for (int i = 0; i < 3; ++i) {
            workers.spawn([&](const std::function<bool()>& keep_going) {
                ++started;
                while (keep_going()) std::this_thread::yield();
                ++stopped;
            });
        }
        while (started < 3) std::this_thread::yield();
        EXPECT_EQ(workers.running(), 3u);
    }
    EXPECT_EQ(stopped, 3);
}

TEST(WorkerRegistryTest, EndedWorkersAreCountedOut) {
    WorkerRegistry workers;
    for (int i = 0; i < 50; ++i) workers.spawn([](const std::function<bool()>&) {});
    EXPECT_TRUE(workers.wait_all(60'000));
    EXPECT_EQ(workers.running(), 0u);
}

}  // namespace
