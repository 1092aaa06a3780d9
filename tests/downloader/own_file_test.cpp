// What the engine does with files beside the transfer itself: a replacement
// written beside the user's file, the fingerprint it leaves for the owner, a
// finished file that is still current, a partial file longer than the
// server's, and a file the user told it to continue.
#include <filesystem>
#include <future>
#include <gmock/gmock.h>

#include "common/display_format.h"
#include "common/file_identity.h"
#include "downloader/failure_reason.h"
#include "downloader/file_marks.h"
#include "downloader/transfer_fixture.h"
#include "support/digests.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";


class OwnFileTest : public TransferTest {
protected:
    OwnFileTest() { config.set("connections", 1); }
    ~OwnFileTest() override { server.stop(); }

    // Serves `content` (paced, so a test can act while it flows), stating
    // `stated` as its SHA-256 when given.
    void serve(std::shared_ptr<const std::string> content, std::string stated = "") {
        server.on(kPath, [content, stated](const Request& r) {
            Reply reply = file_reply(r, content);
            reply.piece = 4096;
            reply.piece_delay = 2ms;
            if (!stated.empty()) reply.headers.emplace_back("X-Checksum-Sha256", stated);
            return reply;
        });
    }

    // Runs `task` on another thread with a status handler that, at each end
    // text, compares the fingerprint the task holds with its file on disk.
    std::future<bool> start(DownloadTask& task) {
        return std::async(std::launch::async, [this, &task] {
            return engine->download(task, {}, [this](DownloadTask& t, RunStage status_stage) {
            const std::string text = stage_text(t, status_stage);
                std::lock_guard lock(mutex);
                statuses.push_back(text);
                if (status_stage == RunStage::ended)
                    ends.push_back({t.written_fingerprint(),
                                    read_fingerprint(t.outcome().is_complete() ? t.filepath : t.write_path())});
            });
        });
    }

    struct End {
        std::optional<FileFingerprint> held, on_disk;
    };
    std::vector<End> ends;
};

// The user's file under the name stays exactly as it is (content, mode,
// inode, modification time) until the staged file is complete and checked;
// only then one rename puts the new file in its place.
TEST_F(OwnFileTest, AStagedReplacementTouchesTheNamedFileOnlyByTheFinalRename) {
    const auto content = std::make_shared<const std::string>(make_content(600000));
    struct Case {
        const char* name;
        std::string stated;   // "" none, else the SHA-256 the server states
        size_t staged_prefix; // an own partial staged file already there
        bool stop;            // stopped mid-way
        bool replaced;
        std::vector<std::string> ranges;
    };
    const std::string prefix_range = "bytes=100000-";
    const Case cases[] = {
        {"completes", "", 0, false, true, {""}},
        {"completes_checked", sha256_hex(*content), 0, false, true, {""}},
        {"resumes_its_staged_partial", "", 100000, false, true, {prefix_range}},
        {"fails_its_check", sha256_hex("another file"), 0, false, false, {""}},
        {"stopped", "", 0, true, false, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(content, c.stated);
        auto task = engine->create_task(hub(kPath));
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(task->save_path)) left.push_back(entry.path());
        for (const auto& path : left) fs::remove(path);
        write_file(task->filepath, "the user's own weights");
        fs::permissions(task->filepath, fs::perms::owner_read | fs::perms::group_read);
        const auto user_file = read_fingerprint(task->filepath);
        const std::string staged = task->write_path();
        task->set_may_replace(true);
        if (c.staged_prefix > 0) {
            write_file(staged, content->substr(0, c.staged_prefix));
            own_partial(*task, *content);
        }
        statuses.clear();
        ends.clear();
        const size_t before = server.requests().size();

        auto result = start(*task);
        if (c.stop) {
            ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 50000; }));
            task->stop();
        }
        EXPECT_EQ(result.get(), c.replaced);

        std::vector<std::string> ranges;
        for (size_t i = before; i < server.requests().size(); ++i) ranges.push_back(server.requests()[i].header("range"));
        EXPECT_EQ(ranges, c.ranges);
        if (c.replaced) {
            EXPECT_TRUE(read_file(task->filepath) == *content);
            EXPECT_FALSE(fs::exists(staged));
            EXPECT_EQ(task->written_fingerprint(), read_fingerprint(task->filepath)) << "rename keeps inode and mtime";
            EXPECT_NE(read_fingerprint(task->filepath)->inode, user_file->inode);
        } else {
            EXPECT_EQ(read_file(task->filepath), "the user's own weights");
            EXPECT_EQ(read_fingerprint(task->filepath), user_file);
            EXPECT_EQ(fs::status(task->filepath).permissions(), fs::perms::owner_read | fs::perms::group_read);
        }
        if (c.stop) {
            EXPECT_TRUE(is_read_only(staged)) << "the mark goes on the staged file";
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(staged)), task->downloaded_size.load());
        }
        if (!c.stated.empty() && !c.replaced) {
            EXPECT_FALSE(fs::exists(staged));
            EXPECT_TRUE(read_file(mismatch_path(task->filepath)) == *content) << "set aside beside the name";
        }
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].held, ends[0].on_disk) << "the end text sees the final fingerprint";
        if (!c.stated.empty() && !c.replaced) {
            EXPECT_FALSE(ends[0].held.has_value()) << "nothing of ours stays at the write path";
        } else {
            EXPECT_TRUE(ends[0].held.has_value());
        }
    }
}

// A pause ends the run with every counted byte on disk and the
// fingerprint of the file it left, which the owner keeps for the next run.
TEST_F(OwnFileTest, APauseEndsTheRunWithTheFingerprintOfTheFileItLeft) {
    const auto content = std::make_shared<const std::string>(make_content(400000));
    serve(content);
    auto task = engine->create_task(hub(kPath));

    auto result = start(*task);
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 100000; }));
    task->pause();
    EXPECT_FALSE(result.get()) << "a pause ends the run";
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back().held, read_fingerprint(task->write_path())) << "the end text sees the final fingerprint";
    ASSERT_TRUE(task->written_fingerprint().has_value());
    EXPECT_EQ(task->written_fingerprint(), read_fingerprint(task->write_path()));
    EXPECT_FALSE(fs::exists(task->filepath));
    EXPECT_EQ(task->written_fingerprint()->size, task->downloaded_size.load()) << "every counted byte is on disk";
    task->resume();
    EXPECT_TRUE(start(*task).get());
    EXPECT_TRUE(read_file(task->filepath) == *content);
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back().held, ends.back().on_disk);
    EXPECT_EQ(task->written_fingerprint(), read_fingerprint(task->filepath));
    EXPECT_EQ(task->written_fingerprint()->size, static_cast<std::int64_t>(content->size()));
}

// The program's finished file, asked about again (a refresh), is of the held
// version still: it is not written again, its modification time stays, no
// partial file appears, and the run ends "已是最新".
TEST_F(OwnFileTest, AWholeFileOfTheHeldVersionEndsUpToDateWithoutAWrite) {
    const std::string content = make_content(50000);
    struct Case {
        const char* name;
        bool honour_range;  // false: the server answers 200 with the whole file
        bool states_digest;
        DigestCheck check;
    };
    const Case cases[] = {
        {"416_at_its_size", true, false, DigestCheck::no_expected},
        {"whole_file_again_same_version", false, false, DigestCheck::no_expected},
        {"416_with_a_stated_digest", true, true, DigestCheck::passed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on(kPath, [&](const Request& r) {
            Reply reply = file_reply(r, content, c.honour_range);
            if (c.states_digest) reply.headers.emplace_back("X-Checksum-Sha256", sha256_hex(content));
            return reply;
        });
        auto task = engine->create_task(hub(kPath));
        write_file(task->filepath, content);
        fs::last_write_time(task->filepath, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const auto before = read_fingerprint(task->filepath);
        // As the owner's record of its finished file would say.
        task->set_validator({etag_of(content), ""});
        task->set_refresh(true);
        task->set_own_final(identity_at(task->filepath));
        statuses.clear();
        ends.clear();

        EXPECT_TRUE(start(*task).get());

        EXPECT_THAT(status_texts(), ElementsAre("已是最新"));
        EXPECT_EQ(task->outcome().end, DownloadEnd::up_to_date);
        EXPECT_EQ(history_status(task->outcome()), "completed");
        EXPECT_EQ(task->digest_check, c.check);
        EXPECT_EQ(read_fingerprint(task->filepath), before) << "nothing written";
        EXPECT_FALSE(fs::exists(task->write_path())) << "nothing written beside it either";
        EXPECT_EQ(task->written_fingerprint(), before);
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back().header("range"), "bytes=50000-");
        EXPECT_EQ(server.requests().back().header("if-range"), etag_of(content));
    }
}

// A partial file longer than the server's whole file cannot be a part of it:
// the run fails at once as a name clash, and the file keeps content and mode.
TEST_F(OwnFileTest, AFileLongerThanTheServersFailsAtOnceAndIsLeftAlone) {
    const std::string content = make_content(3000);
    const std::string on_disk = make_content(5000);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    struct Case {
        const char* name;
        std::int64_t known_total;  // what an earlier answer said; 0: nothing
        size_t requests;
    };
    const Case cases[] = {{"the_server_answers_416", 0, 1}, {"the_known_total_is_smaller", 3000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = engine->create_task(hub(kPath));
        write_file(task->write_path(), on_disk);
        own_partial(*task, content);
        task->total_size = c.known_total;
        const auto before = read_fingerprint(task->write_path());
        const size_t asked = server.requests().size();
        statuses.clear();

        EXPECT_FALSE(run(*task));

        const std::string reason = "本地文件比服务器上的文件大（本地 " + quorlin::format_size(5000) + "，服务器 " +
                                   quorlin::format_size(3000) + "），没有改动它";
        EXPECT_THAT(status_texts(), ElementsAre("错误: " + reason));
        EXPECT_EQ(task->outcome().failure, DownloadFailure::name_clash);
        EXPECT_EQ(server.requests().size() - asked, c.requests);
        EXPECT_TRUE(sleeps.empty()) << "not retried";
        EXPECT_EQ(read_fingerprint(task->write_path()), before);
        EXPECT_FALSE(is_read_only(task->write_path()));
        EXPECT_FALSE(fs::exists(task->filepath));
    }
}

// A file the user told the program to continue (its owner puts it in the
// partial file's place) is resumed, but it is the user's file: no read-only
// mark while nothing of ours is in it.
TEST_F(OwnFileTest, AnAdoptedFileIsMarkedOnlyOnceTheProgramWroteToIt) {
    const auto content = std::make_shared<const std::string>(make_content(400000));
    struct Case {
        const char* name;
        int status;                  // 200: the file; else an error status for every request
        std::int64_t stop_after;     // stop once this much is on disk; -1: do not stop
        bool read_only_at_the_end;
        bool honour_range = true;    // false: the server sends the whole file, which would empty it
    };
    const Case cases[] = {
        {"fails_before_a_byte", 404, -1, false},
        {"stopped_after_bytes", 200, 150000, true},
        {"completes", 200, -1, false},
        {"a_server_that_would_start_it_over", 200, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on(kPath, [&, status = c.status, honour = c.honour_range](const Request& r) {
            if (status != 200) {
                Reply reply;
                reply.status = status;
                return reply;
            }
            Reply reply = file_reply(r, content, honour);
            reply.piece = 4096;
            reply.piece_delay = 2ms;
            return reply;
        });
        auto task = engine->create_task(hub(kPath));
        fs::remove(task->filepath);  // the case before finished it
        if (fs::exists(task->write_path())) set_file_writable(task->write_path());
        write_file(task->write_path(), content->substr(0, 100000));
        task->set_adopted(true);
        task->set_may_resume(true);  // even so: what stands there is the user's
        const size_t asked = server.requests().size();

        task->pause();
        EXPECT_FALSE(is_read_only(task->write_path())) << "a pause before any byte leaves it";
        task->resume();

        auto result = std::async(std::launch::async, [&] { return run(*task); });
        if (c.stop_after >= 0) {
            ASSERT_TRUE(wait_for([&] { return task->downloaded_size > c.stop_after; }));
            task->stop();
        }
        const bool completes = c.status == 200 && c.stop_after < 0 && c.honour_range;
        EXPECT_EQ(result.get(), completes);

        ASSERT_GT(server.requests().size(), asked);
        EXPECT_EQ(server.requests().at(asked).header("range"), "bytes=100000-") << "resumed like an own file";
        EXPECT_EQ(is_read_only(completes ? task->filepath : task->write_path()), c.read_only_at_the_end);
        if (completes) {
            EXPECT_TRUE(read_file(task->filepath) == *content);
            EXPECT_FALSE(fs::exists(task->write_path()));
        } else {
            EXPECT_FALSE(fs::exists(task->filepath));
        }
        if (!completes && c.stop_after < 0) {
            EXPECT_TRUE(read_file(task->write_path()) == content->substr(0, 100000)) << "left as it was";
        }
        if (!c.honour_range) {
            EXPECT_EQ(task->outcome().failure, DownloadFailure::name_clash) << "not asked again";
            EXPECT_EQ(server.requests().size() - asked, 1u);
        }
    }
}

}  // namespace
