// What the engine may do with the file at a task's path: resume only its
// own, never append another version of the server's file, never share it
// with another writer, and never leave a file that failed its check under
// its name.
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <unistd.h>

#include "downloader/transfer_fixture.h"
#include "support/digests.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";

std::shared_ptr<const std::string> revised(const std::string& content) {
    std::string other = content;
    for (auto& c : other) c = static_cast<char>(c ^ 0x5A);
    return std::make_shared<const std::string>(std::move(other));
}

class TrustTest : public TransferTest {
protected:
    ~TrustTest() override { server.stop(); }
};

TEST_F(TrustTest, AFileThatIsNotItsOwnIsNeverTouched) {
    server.on(kPath, [](const Request& r) { return file_reply(r, "server bytes"); });
    auto task = engine->create_task(hub(kPath));
    write_file(task->filepath, "XY");
    fs::permissions(task->filepath, fs::perms::owner_read);

    EXPECT_FALSE(run(*task));

    EXPECT_THAT(status_texts(), ElementsAre("错误: 已有同名文件，不是本程序下载的，没有改动它: " + task->filepath));
    EXPECT_EQ(read_file(task->filepath), "XY");
    EXPECT_EQ(fs::status(task->filepath).permissions(), fs::perms::owner_read);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sleeps.empty()) << "asking again changes nothing";
    task->pause();
    EXPECT_EQ(fs::status(task->filepath).permissions(), fs::perms::owner_read) << "no read-only mark either";
}

// A second writer: another process holds the lock (played here by a lock of
// the test's own).
TEST_F(TrustTest, AFileAnotherDownloadWritesFailsAtOnce) {
    const std::string content = "partial, and the rest";
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    auto task = engine->create_task(hub(kPath));
    write_file(task->filepath, "partial");
    task->set_may_resume(true);
    const int other = ::open(task->filepath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    EXPECT_FALSE(run(*task));

    EXPECT_THAT(status_texts(), ElementsAre("错误: 文件正被另一个下载任务写入: " + task->filepath));
    EXPECT_EQ(read_file(task->filepath), "partial");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sleeps.empty());

    ::close(other);
    statuses.clear();
    EXPECT_TRUE(run(*task)) << "the lock goes with its holder";
    EXPECT_EQ(read_file(task->filepath), content);
}

struct ChangeCase {
    const char* name;
    int connections;
    bool honour_if_range;
    bool etag = true;      // false: nothing but the total tells the revisions apart
    size_t grows_by = 0;   // the new revision's size over the old one's
    // Which revision the file ends as. Without a validator a file comes over
    // one connection, and a resume starts over: the second request fetches
    // the old revision whole before the server switches.
    bool ends_new = true;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class FileChangeTest : public TrustTest, public ::testing::WithParamInterface<ChangeCase> {};

// The server starts serving a new revision under the same address while the
// file downloads: the result is the new revision whole, never a mix.
TEST_P(FileChangeTest, ANewRevisionMidDownloadIsFetchedFromZero) {
    const ChangeCase& c = GetParam();
    const auto old_revision = std::make_shared<const std::string>(make_content(1 << 20));
    auto new_revision = revised(*old_revision + make_content(c.grows_by));
    config.set("connections", c.connections);
    tuning.min_bytes = 64 << 10;
    tuning.buffer_cap = 128 << 10;
    tuning.probe = 0ms;
    rebuild_engine();
    // The first answer breaks off after a while, so one stream resumes; over
    // several connections the ranges after the third request are the new one.
    ChangingFile file(old_revision, new_revision, c.connections > 1 ? 3 : 1, c.honour_if_range, c.etag);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file.reply(r);
        reply.piece = 4096;
        if (file.served() == 1) reply.drop_after = 300 << 10;
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    ASSERT_TRUE(run(*task));

    if (c.ends_new) {
        EXPECT_TRUE(read_file(task->filepath) == *new_revision) << "the new revision, whole";
    } else {
        EXPECT_TRUE(read_file(task->filepath) == *old_revision) << "the old revision, whole";
    }
    EXPECT_EQ(task->validator().etag, c.etag ? "\"v2\"" : "");
    for (const Request& r : server.requests()) {
        if (c.etag && !r.header("range").empty()) {
            EXPECT_NE(r.header("if-range"), "") << r.header("range");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileChangeTest,
                         ::testing::Values(ChangeCase{"one_stream", 1, true},
                                           ChangeCase{"one_stream_if_range_ignored", 1, false},
                                           ChangeCase{"four_connections", 4, true},
                                           ChangeCase{"four_connections_if_range_ignored", 4, false},
                                           ChangeCase{"one_stream_another_total", 1, false, false, 5000},
                                           ChangeCase{"four_connections_another_total", 4, false, false, 5000, false}));

TEST_F(TrustTest, AFileThatFailedItsCheckIsSetAsideAndTheNextStartBeginsAtZero) {
    const std::string content = make_content(200000);
    std::string damaged = content;
    damaged[1000] ^= 1;
    std::atomic<bool> states_digest{true};
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, states_digest ? damaged : content);
        if (states_digest) reply.headers.emplace_back("X-Checksum-Sha256", sha256_hex(content));
        return reply;
    });
    auto task = engine->create_task(hub(kPath));
    write_file(mismatch_path(task->filepath), "an older one");

    EXPECT_FALSE(run(*task));
    EXPECT_FALSE(fs::exists(task->filepath)) << "no damaged bytes under the name a loader opens";
    EXPECT_EQ(read_file(mismatch_path(task->filepath)), "an older one") << "nothing is overwritten";
    EXPECT_TRUE(read_file(mismatch_path(task->filepath) + " (1)") == damaged) << "the first free name";
    EXPECT_EQ(task->set_aside_path(), mismatch_path(task->filepath) + " (1)");

    // The same file from an address that states no digest.
    states_digest = false;
    statuses.clear();
    auto again = engine->create_task(hub(kPath));
    ASSERT_TRUE(run(*again));
    EXPECT_EQ(server.requests().back().header("range"), "");
    EXPECT_TRUE(read_file(again->filepath) == content);
}

}  // namespace
