// The partial file is the run's own only while it stands under its name as
// the run opened it, and holds exactly what arrived. Deleted, moved away,
// written over by a rename or cut short while the run goes, it is never
// called complete nor given the final name; and a symlink below the download
// folder sends no byte elsewhere.
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "downloader/transfer_fixture.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";
const std::string kUsersFile = "the user's own weights, not to be touched";

bool stands(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::int64_t size_at(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

class PartFileTest : public TransferTest {
protected:
    // Paced, so the run is still writing when the test acts: at 16 KiB per
    // 4 ms and connection, 6 MiB take well over a quarter of a second even
    // over four connections.
    PartFileTest() : content(std::make_shared<const std::string>(make_content(6 << 20))) {
        server.on(kPath, [content = content](const Request& r) {
            Reply reply = file_reply(r, content);
            reply.piece = 16 << 10;
            reply.piece_delay = 4ms;
            return reply;
        });
        tuning.min_bytes = 64 << 10;
        tuning.buffer_cap = 128 << 10;
        tuning.probe = 0ms;
    }
    ~PartFileTest() override { server.stop(); }

    std::shared_ptr<const std::string> content;
};

enum class Hostile { deleted, moved_away, replaced_by_a_rename, truncated };

// What the hostile world does to the .part file while a run writes it.
void do_to(Hostile act, const std::string& part, const std::string& folder) {
    switch (act) {
        case Hostile::deleted: fs::remove(part); break;
        case Hostile::moved_away: fs::rename(part, folder + "/moved.bin"); break;
        case Hostile::replaced_by_a_rename:
            write_file(folder + "/users.bin", kUsersFile);
            fs::rename(folder + "/users.bin", part);
            break;
        case Hostile::truncated: {
            // The same inode, half as long: only the bytes themselves show it.
            UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            EXPECT_EQ(::ftruncate(fd.get(), size_at(part) / 2), 0);
            break;
        }
    }
}

struct HostileCase {
    const char* name;
    Hostile act;
    int connections = 1;
    size_t resumed_from = 0;  // an own partial file of this many bytes the run goes on from (O_APPEND)
    bool then_paused = false;  // the user pauses right after
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostilePartTest : public PartFileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePartTest, TheRunNeverEndsCompleteAndNothingTakesTheName) {
    const HostileCase& c = GetParam();
    config.set("connections", c.connections);
    rebuild_engine();
    auto task = engine->create_task(hub(kPath));
    const std::string part = task->write_path();
    const std::string folder = fs::path(task->filepath).parent_path().string();
    if (c.resumed_from > 0) {
        write_file(part, content->substr(0, c.resumed_from));
        own_partial(*task, *content);
    }

    auto result = std::async(std::launch::async, [&] { return run(*task); });
    // Bytes of this run on disk (the writer hands them over in large
    // pieces), and most of the file still to come.
    const auto written = static_cast<std::int64_t>(c.resumed_from + (512 << 10));
    ASSERT_TRUE(wait_for([&] { return size_at(part) >= written; }));
    do_to(c.act, part, folder);
    if (c.then_paused) task->pause();

    EXPECT_FALSE(result.get());

    EXPECT_FALSE(task->outcome().is_complete());
    EXPECT_EQ(task->outcome().failure, DownloadFailure::file_replaced) << task->error_message();
    EXPECT_EQ(task->outcome().end, DownloadEnd::failed);
    EXPECT_EQ(digest_log_line(*task), "") << "no SHA-256 is told of a file that does not hold those bytes";
    EXPECT_TRUE(sleeps.empty()) << "not tried again on its own";
    EXPECT_FALSE(stands(task->filepath)) << "nothing under the final name";
    switch (c.act) {
        case Hostile::deleted:
        case Hostile::moved_away:
            EXPECT_FALSE(stands(part)) << "no new partial file made behind the user's back";
            break;
        case Hostile::replaced_by_a_rename:
            EXPECT_EQ(read_file(part), kUsersFile);
            EXPECT_FALSE(is_read_only(part)) << "no mark on a file that is not the run's own";
            break;
        case Hostile::truncated:
            EXPECT_TRUE(stands(part));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePartTest,
    ::testing::Values(HostileCase{"deleted", Hostile::deleted},
                      HostileCase{"moved_away", Hostile::moved_away},
                      HostileCase{"replaced_by_a_rename", Hostile::replaced_by_a_rename},
                      HostileCase{"truncated", Hostile::truncated},
                      HostileCase{"deleted_over_four_connections", Hostile::deleted, 4},
                      HostileCase{"moved_away_over_four_connections", Hostile::moved_away, 4},
                      HostileCase{"replaced_by_a_rename_over_four_connections", Hostile::replaced_by_a_rename, 4},
                      HostileCase{"truncated_over_four_connections", Hostile::truncated, 4},
                      // Appended to after the cut, the file has no hole of zeros: only shorter.
                      HostileCase{"truncated_while_resuming", Hostile::truncated, 1, 1 << 20},
                      HostileCase{"replaced_by_a_rename_while_resuming", Hostile::replaced_by_a_rename, 1, 1 << 20},
                      // The pause comes before the run has seen the swap.
                      HostileCase{"replaced_by_a_rename_then_paused", Hostile::replaced_by_a_rename, 1, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same task run again after such an end, as 重试 does. The failure said
// a retry starts over, and the run has seen that what stands under the
// partial file's name is not the file it wrote: it must not take a user's
// file for its own, nor its own spoilt bytes for good ones.
TEST_F(PartFileTest, ARetryStartsOverAndNeverTakesTheUsersFileForItsOwn) {
    struct Case {
        const char* name;
        Hostile act;
    };
    const Case cases[] = {
        {"deleted", Hostile::deleted},
        {"replaced_by_a_rename", Hostile::replaced_by_a_rename},
        {"truncated", Hostile::truncated},
    };
    // Two paced downloads a case: over four connections they go quicker.
    config.set("connections", 4);
    rebuild_engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = engine->create_task(hub(kPath));
        const std::string part = task->write_path();
        const std::string folder = fs::path(task->filepath).parent_path().string();
        fs::remove(task->filepath);
        fs::remove(part);

        auto result = std::async(std::launch::async, [&] { return run(*task); });
        ASSERT_TRUE(wait_for([&] { return size_at(part) >= (512 << 10); }));
        do_to(c.act, part, folder);
        ASSERT_FALSE(result.get());
        ASSERT_EQ(task->outcome().failure, DownloadFailure::file_replaced);

        statuses.clear();
        const bool again = run(*task);

        if (stands(task->filepath)) {
            EXPECT_TRUE(read_file(task->filepath) == *content) << "under the name, the server's bytes and no others";
        }
        if (c.act == Hostile::replaced_by_a_rename) {
            EXPECT_FALSE(again) << "the run can write nowhere but where the user's file stands";
            EXPECT_EQ(read_file(part), kUsersFile);
            EXPECT_FALSE(stands(task->filepath));
        } else {
            EXPECT_TRUE(again) << task->error_message();
            EXPECT_TRUE(task->outcome().is_complete());
            EXPECT_FALSE(stands(part));
        }
    }
}

// A model's file in a sub-folder that is (or becomes) a symlink to a folder
// outside the download folder: refused, and not a byte lands outside, not
// even where the user said to overwrite a file of that name.
TEST_F(PartFileTest, ASymlinkedSubFolderIsRefusedAndNothingIsWrittenOutside) {
    enum class When { before_the_task, before_the_run };
    struct Case {
        const char* name;
        When planted;
        bool victim;  // a file of the task's name stands outside, and the task may replace it
    };
    const Case cases[] = {
        {"planted_before_the_task", When::before_the_task, false},
        {"planted_between_the_task_and_its_run", When::before_the_run, false},
        {"planted_before_the_run_over_a_file_it_may_replace", When::before_the_run, true},
    };
    const fs::path downloads = dir.path() / "downloads";
    const fs::path outside = dir.path() / "outside";
    const auto listing = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            names.push_back(entry.path().lexically_relative(folder).string());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(downloads);
        fs::remove_all(outside);
        fs::create_directories(downloads);
        fs::create_directories(outside);
        if (c.victim) write_file((outside / "x.bin").string(), kUsersFile);
        const auto plant = [&] {
            fs::remove_all(downloads / "sub");
            fs::create_directory_symlink(outside, downloads / "sub");
        };
        const size_t asked = server.requests().size();
        statuses.clear();

        std::shared_ptr<DownloadTask> task;
        if (c.planted == When::before_the_task) {
            plant();
            try {
                task = engine->create_task(hub(kPath), "", "sub/x.bin");
            } catch (const DownloadError& e) {
                EXPECT_EQ(e.failure, DownloadFailure::unsafe_path) << e.what();
            }
        } else {
            task = engine->create_task(hub(kPath), "", "sub/x.bin");
            plant();
        }
        if (task) {
            task->set_may_replace(c.victim);
            EXPECT_FALSE(run(*task));
            EXPECT_FALSE(task->outcome().is_complete());
            EXPECT_EQ(task->outcome().failure, DownloadFailure::unsafe_path) << task->error_message();
            EXPECT_TRUE(sleeps.empty()) << "not tried again on its own";
        } else {
            EXPECT_TRUE(status_texts().empty());
            EXPECT_EQ(server.requests().size(), asked);
        }
        if (c.victim) {
            EXPECT_THAT(listing(outside), ::testing::ElementsAre("x.bin")) << "nothing written outside";
            EXPECT_EQ(read_file((outside / "x.bin").string()), kUsersFile);
        } else {
            EXPECT_TRUE(fs::is_empty(outside)) << "nothing written outside";
        }
        EXPECT_TRUE(fs::is_symlink(downloads / "sub")) << "the link itself left alone";
        EXPECT_THAT(listing(downloads), ::testing::ElementsAre("sub")) << "nothing written inside either";
    }
}

}  // namespace
