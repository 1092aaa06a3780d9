/*
 * Checks that a download which cannot fit on the disk is refused before it writes anything. The
 * decision is first tested on plain numbers through space_shortfall, then for real on a 1 MiB
 * tmpfs that the fixture mounts inside its temporary folder, which needs root and is skipped
 * otherwise. The engine test goes through a fresh start, a resume and a file that fits, all on
 * that one small disk, so what an earlier step leaves there counts against the later ones.
 */
#include <filesystem>
#include <gmock/gmock.h>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include "downloader/transfer/free_space.h"
#include "downloader/transfer_fixture.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using ::testing::Contains;
using ::testing::StartsWith;

namespace {

TEST(FreeSpaceDecision, RefusesOnlyWhatDoesNotFit) {
    struct Case {
        std::int64_t to_come, available;
        std::string reason;
    };
    // An exact fit is accepted: 100 of 100 gives no reason, 101 does. The LL suffix is needed
    // because 20 << 30 does not fit in a 32-bit int.
    const std::vector<Case> cases = {
        {100, 100, ""},
        {0, 0, ""},
        {101, 100, "磁盘空间不足: 还需 101 B，可用 100 B"},
        {20LL << 30, 15LL << 30, "磁盘空间不足: 还需 20.00 GB，可用 15.00 GB"},
        {3 << 20, 0, "磁盘空间不足: 还需 3.00 MB，可用 0 B"},
    };
    for (const Case& c : cases) EXPECT_EQ(space_shortfall(c.to_come, c.available), c.reason) << c.to_come;
    EXPECT_TRUE(free_space_at(fs::temp_directory_path().string()).has_value());
    EXPECT_FALSE(free_space_at("/no/such/folder/here").has_value());
}

// A file system of 1 MiB of its own, so "full" is real and quick to reach.
class SmallDiskTest : public TransferTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        fs::create_directories(small);
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        // Set only after mount succeeded, so the destructor does not unmount after a skip.
        mounted = true;
    }
    // Runs before the base class and its temporary folder are destroyed, so the mount is gone
    // before that folder is cleaned up. MNT_DETACH lets the unmount succeed even if a file there
    // is still open.
    ~SmallDiskTest() override {
        if (mounted) ::umount2(small.c_str(), MNT_DETACH);
    }

    fs::path small = dir.path() / "small";
    bool mounted = false;
};

TEST_F(SmallDiskTest, AFileThatCannotFitFailsBeforeAByteIsWrittenAlsoOnResume) {
    const std::string content = make_content(2 << 20);
    server.on("/org/m/resolve/main/big.bin", [&](const Request& r) { return file_reply(r, content); });
    const std::string address = hub("/org/m/resolve/main/big.bin");

    auto task = engine->create_task(address, small.string());
    EXPECT_FALSE(run(*task));
    // Only the start is compared, since the free figure depends on what tmpfs uses for itself.
    EXPECT_THAT(task->error_message(), StartsWith("磁盘空间不足: 还需 2.00 MB，可用 "));
    EXPECT_FALSE(fs::exists(task->filepath)) << "nothing written, nothing created";
    EXPECT_FALSE(fs::exists(task->write_path())) << "nothing written, nothing created";

    // A partial file from an earlier run: resuming needs 1.5 MiB more than fit.
    write_file(task->write_path(), content.substr(0, 512 << 10));
    statuses.clear();
    auto resumed = engine->create_task(address, small.string());
    // Marks the partial file as the program's own, so just the rest counts: 2 MiB less 512 KiB is
    // the 1.50 MB in the message.
    own_partial(*resumed, content);
    EXPECT_FALSE(run(*resumed));
    EXPECT_THAT(resumed->error_message(), StartsWith("磁盘空间不足: 还需 1.50 MB，可用 "));
    EXPECT_THAT(status_texts(), Contains(StartsWith("错误: 磁盘空间不足")));
    EXPECT_EQ(read_file(resumed->write_path()), content.substr(0, 512 << 10)) << "the partial file stays as it was";
    EXPECT_FALSE(fs::exists(resumed->filepath));

    // What fits is downloaded as ever.
    const std::string small_file = make_content(300 << 10);
    // 300 KiB fits beside the 512 KiB partial file still on the disk: 812 of 1024 KiB.
    server.on("/org/m/resolve/main/small.bin", [&](const Request& r) { return file_reply(r, small_file); });
    auto fits = engine->create_task(hub("/org/m/resolve/main/small.bin"), small.string());
    EXPECT_TRUE(run(*fits));
    EXPECT_EQ(read_file(fits->filepath), small_file);
}

}  // namespace
