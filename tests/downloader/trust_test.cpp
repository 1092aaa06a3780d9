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

#include "common/console.h"
#include "downloader/file_marks.h"
#include "downloader/transfer_fixture.h"
#include "downloader/transfer/tail_check.h"
#include "support/digests.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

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
    write_file(task->write_path(), "partial");
    task->set_may_resume(true);
    const int other = ::open(task->write_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    EXPECT_FALSE(run(*task));

    EXPECT_THAT(status_texts(), ElementsAre("错误: 文件正被另一个下载任务写入: " + task->write_path()));
    EXPECT_EQ(read_file(task->write_path()), "partial");
    EXPECT_FALSE(fs::exists(task->filepath));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sleeps.empty());

    ::close(other);
    statuses.clear();
    EXPECT_TRUE(run(*task)) << "the lock goes with its holder";
    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_FALSE(fs::exists(task->write_path()));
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
    EXPECT_FALSE(fs::exists(task->write_path())) << "nor half-way to it";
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

// A server that names no version of its file (no ETag, no Last-Modified)
// while the file changes under the same address, in revisions of one size:
// nothing but the finished file's digest or its last bytes sent again could
// tell a mixed file. The result is one revision whole, or a failed run,
// never "完成" on a mix. (A change between two attempts of one run is a row
// of the scripted CDN's table.)
TEST_F(TrustTest, WithoutAValidatorBytesOfTwoRevisionsAreNeverJoined) {
    const auto old_revision = std::make_shared<const std::string>(make_content(1 << 20));
    const auto new_revision = revised(*old_revision);
    struct Case {
        const char* name;
        size_t on_disk;         // an own partial file of the old revision from an earlier run
        bool requires_new_digest;  // the user gave the new revision's SHA-256
        bool completes;
        std::vector<std::string> ranges;  // asked, in order
    };
    const std::string overlap = "bytes=" + std::to_string((300 << 10) - kTailCheck) + "-";
    const Case cases[] = {
        // Four connections allowed; without a validator it stays one.
        {"changes_mid_download", 0, false, true, {""}},
        // The file's last 64 KiB come back different: it starts over.
        {"changes_before_a_new_run_resumes", 300 << 10, false, true, {overlap, ""}},
        // A known digest lets the resume go ahead: the check then fails the mix.
        {"resume_with_a_required_digest", 300 << 10, true, false, {"bytes=307200-"}},
    };
    config.set("connections", 4);
    tuning.min_bytes = 64 << 10;
    tuning.buffer_cap = 128 << 10;
    tuning.probe = 0ms;
    rebuild_engine();
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    quorlin::set_line_sink([&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Request n > 1 gets the new revision; If-Range is never sent, so ignored or not is alike.
        ChangingFile file(old_revision, new_revision, c.on_disk > 0 ? 0 : 1, false, false);
        server.on(kPath, [&](const Request& r) {
            Reply reply = file.reply(r);
            reply.piece = 4096;
            reply.piece_delay = 1ms;
            return reply;
        });
        auto task = engine->create_task(hub(kPath));
        fs::remove(task->filepath);  // the case before finished it
        if (c.on_disk > 0) {
            write_file(task->write_path(), old_revision->substr(0, c.on_disk));
            task->set_may_resume(true);  // its own, from a run that kept no validator
        }
        if (c.requires_new_digest) task->set_required_sha256(sha256_hex(*new_revision));
        statuses.clear();
        {
            std::lock_guard lock(lines_mutex);
            lines.clear();
        }
        const size_t before = server.requests().size();

        EXPECT_EQ(run(*task), c.completes);

        std::vector<std::string> ranges;
        const auto requests = server.requests();
        for (size_t i = before; i < requests.size(); ++i) ranges.push_back(requests[i].header("range"));
        EXPECT_EQ(ranges, c.ranges) << "one connection, and where it asked from";
        const std::string result = fs::exists(task->filepath) ? read_file(task->filepath) : "";
        EXPECT_FALSE(fs::exists(task->write_path()));
        if (c.completes) {
            EXPECT_TRUE(result == *old_revision || result == *new_revision) << "one revision, whole";
            EXPECT_TRUE(task->outcome().is_complete());
        } else {
            EXPECT_THAT(status_texts(), Contains(StartsWith("错误: SHA-256 校验失败")));
            EXPECT_THAT(status_texts(), Not(Contains(StartsWith("完成"))));
            EXPECT_FALSE(fs::exists(task->filepath)) << "the mix is set aside";
        }
        if (c.on_disk > 0 && !c.requires_new_digest) {
            EXPECT_TRUE(result == *new_revision);
            std::lock_guard lock(lines_mutex);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "服务器上的文件已改变，从头重新下载: weights.bin"), 1);
        }
    }
    quorlin::set_line_sink({});
}

// A partial file shorter than the 64 KiB a continuation would ask for
// again cannot be checked: it starts from zero, with one line.
TEST_F(TrustTest, WithoutAValidatorAPartialFileTooShortToCheckStartsOver) {
    const std::string content = make_content(200 << 10);
    server.on(kPath, [&](const Request& r) { return drop_validator(file_reply(r, content)); });
    auto task = engine->create_task(hub(kPath));
    write_file(task->write_path(), content.substr(0, kTailCheck - 1));
    task->set_may_resume(true);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run(*task));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.requests().back().header("range"), "");
    EXPECT_THAT(printed, testing::HasSubstr("服务器没有给出文件的版本标识，无法确认已下载的部分，从头重新下载: weights.bin"));
    EXPECT_TRUE(read_file(task->filepath) == content);
}

// A file that failed its check goes to the first free name beside its own,
// whatever already stands at the others (a dangling link included).
TEST_F(TrustTest, ASetAsideFileTakesTheFirstFreeNameAndOverwritesNothing) {
    const std::string content = make_content(20000);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.headers.emplace_back("X-Checksum-Sha256", sha256_hex("not this content"));
        return reply;
    });
    struct Case {
        const char* name;
        std::vector<std::string> taken;  // suffixes after ".sha256-mismatch" already standing
        std::string chosen;
    };
    const Case cases[] = {
        {"nothing_there", {}, ""},
        {"the_plain_name_taken", {""}, " (1)"},
        {"two_taken", {"", " (1)"}, " (2)"},
        {"a_gap_is_used", {"", " (2)"}, " (1)"},
        {"a_dangling_link", {"", " (1)@"}, " (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = engine->create_task(hub(kPath));
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(task->save_path)) left.push_back(entry.path());
        for (const auto& path : left) fs::remove(path);
        const std::string base = mismatch_path(task->filepath);
        for (std::string suffix : c.taken) {
            if (!suffix.empty() && suffix.back() == '@') {
                suffix.pop_back();
                fs::create_symlink(task->save_path + "/nowhere", base + suffix);
            } else {
                write_file(base + suffix, "kept" + suffix);
            }
        }

        EXPECT_FALSE(run(*task));

        EXPECT_TRUE(read_file(base + c.chosen) == content);
        EXPECT_EQ(task->set_aside_path(), base + c.chosen);
        EXPECT_EQ(task->error_message(), "SHA-256 校验失败，文件已移到 " + base + c.chosen);
        EXPECT_THAT(digest_log_line(*task), ::testing::HasSubstr("文件已移到 " + base + c.chosen));
        for (std::string suffix : c.taken) {
            if (!suffix.empty() && suffix.back() == '@') {
                suffix.pop_back();
                EXPECT_TRUE(fs::is_symlink(base + suffix));
                EXPECT_FALSE(fs::exists(task->save_path + "/nowhere")) << "the link was not followed";
            } else {
                EXPECT_EQ(read_file(base + suffix), "kept" + suffix);
            }
        }
    }
}

}  // namespace
