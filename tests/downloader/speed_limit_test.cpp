#include <chrono>
#include <gmock/gmock.h>
#include <thread>

#include "downloader/transfer_fixture.h"
#include "support/wait_for.h"

using namespace quorlin::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class SpeedLimitTest : public TransferTest {
protected:
    SpeedLimitTest() {
        tuning.min_bytes = 256 << 10;
        rebuild_engine();
        config.set("connections", 4);
    }

    std::shared_ptr<DownloadTask> serve_and_create(const std::string& name, size_t size) {
        auto content = std::make_shared<const std::string>(make_content(size));
        contents.push_back(content);
        const std::string path = "/org/m/resolve/main/" + name;
        server.on(path, [content](const Request& r) { return file_reply(r, content); });
        return engine->create_task(hub(path));
    }

    std::vector<std::shared_ptr<const std::string>> contents;
};

// A measurement with a wide margin: a busy machine only makes downloads
// slower, so only the lower bound is asserted (the limit's accuracy itself
// is measured by bench/speed_limit_bench).
TEST_F(SpeedLimitTest, TwoDownloadsOverSeveralConnectionsShareOneLimit) {
    engine->set_speed_limit(1 << 20);
    auto first = serve_and_create("a.bin", 3 << 19);
    auto second = serve_and_create("b.bin", 3 << 19);

    const auto start = Clock::now();
    std::thread other([&] { EXPECT_TRUE(engine->download(*second)); });
    EXPECT_TRUE(run(*first));
    other.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    EXPECT_EQ(read_file(first->filepath), *contents[0]);
    EXPECT_EQ(read_file(second->filepath), *contents[1]);
    // 3 MiB at 1 MiB/s: three seconds, less a tenth of a second saved up.
    EXPECT_GE(elapsed, 3.0 * 0.8);
}

TEST_F(SpeedLimitTest, AChangeReachesARunningDownload) {
    engine->set_speed_limit(8 << 10);  // the whole file would take minutes
    auto task = serve_and_create("slow.bin", 3 << 20);
    std::thread worker([&] { EXPECT_TRUE(run(*task)); });
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 0; }));

    engine->set_speed_limit(0);
    worker.join();
    EXPECT_EQ(read_file(task->filepath), *contents[0]);
    EXPECT_EQ(engine->speed_limit(), 0);
}

TEST_F(SpeedLimitTest, StartsFromTheSetting) {
    config.set("speed_limit_kbps", 512);
    rebuild_engine();
    EXPECT_EQ(engine->speed_limit(), 512 << 10);
    config.set("speed_limit_kbps", -3);
    rebuild_engine();
    EXPECT_EQ(engine->speed_limit(), 0);
}

}  // namespace
