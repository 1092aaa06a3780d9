// Limits of the machine and of the settings file: a disk that fills up, and
// a time limit far beyond reason.
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <limits>
#include <sys/resource.h>

#include "downloader/transfer_fixture.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";

// Files of this process cannot grow past `bytes` while it lives: a write
// beyond fails as on a full disk (EFBIG instead of ENOSPC), after writing
// what still fits.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(TransferTest, AfterAFailedWriteTheCountedSizeIsWhatIsOnDiskAndTheNextRunResumesFromIt) {
    // Not a multiple of the write buffer: the last write is cut in the middle.
    constexpr std::int64_t kRoom = 1000000;
    const std::string content = make_content(1305600);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    auto task = engine->create_task(hub(kPath));

    bool ok = true;
    {
        FileSizeLimit full_disk(kRoom);
        ok = run(*task);
    }

    EXPECT_FALSE(ok);
    EXPECT_EQ(fs::file_size(task->write_path()), static_cast<std::uintmax_t>(kRoom));
    EXPECT_FALSE(fs::exists(task->filepath));
    EXPECT_EQ(task->downloaded_size, kRoom);
    const auto write_failed = HasSubstr("读写文件失败");
    // A file that cannot grow fails the same way on every try: no second.
    EXPECT_THAT(status_texts(), ElementsAre("下载中", write_failed));

    statuses.clear();
    ASSERT_TRUE(run(*task));
    EXPECT_EQ(server.requests().back().header("range"), "bytes=1000000-");
    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_FALSE(fs::exists(task->write_path()));
}

class HugeTimeoutTest : public TransferTest, public ::testing::WithParamInterface<long long> {};

// Once connected, the idle clock is checked about once a second and between
// the server's pieces; a limit it cannot hold must still be a long one.
TEST_P(HugeTimeoutTest, IsKeptToADayAndTheTransferRuns) {
    config.set("timeout", GetParam());
    const std::string content = make_content(60000);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.piece = 4096;
        reply.piece_delay = 20ms;
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    ASSERT_TRUE(run(*task)) << task->error_message();
    EXPECT_EQ(read_file(task->filepath), content);
}

INSTANTIATE_TEST_SUITE_P(Seconds, HugeTimeoutTest,
                         ::testing::Values(86400LL, 9999999999LL, std::numeric_limits<long long>::max()));

}  // namespace
