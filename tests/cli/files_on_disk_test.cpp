// What the real quorlin-dl knows of the files it writes, tried as a hostile
// world would: killed at any moment, its partial file taken away or replaced,
// symlinks planted below the folder, and a thousand finished files asked for
// again.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <random>

#include "cli/cli_fixture.h"
#include "session/file_ledger.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorlin::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class FilesOnDiskTest : public CliTest {
protected:
    std::string ledger_path() const { return dir.file("quorlin_downloader_files.db"); }
    // The ledger's checkpoint of `target`, as the killed process left it.
    std::int64_t checkpoint_of(const fs::path& target) const {
        FileLedger ledger(ledger_path());
        const auto row = ledger.find(target.string());
        return row ? row->checkpoint : 0;
    }
    bool writing(const fs::path& target) const {
        FileLedger ledger(ledger_path());
        const auto row = ledger.find(target.string());
        return row && row->state == LedgerState::writing;
    }
    static std::int64_t size_of(const fs::path& path) {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        return error ? -1 : static_cast<std::int64_t>(size);
    }
    // Where the first request after `from` asked to start.
    std::int64_t first_range_start(size_t from, const std::string& path) const {
        const auto sent = server.requests();
        for (size_t i = from; i < sent.size(); ++i) {
            if (sent[i].path != path) continue;
            const std::string range = sent[i].header("range");
            return range.empty() ? 0 : std::stoll(range.substr(6));
        }
        return -1;
    }
};

// SIGKILL leaves no record but the ledger's: every next run of the same
// command continues the .part file from at or after its last checkpoint,
// never refuses it, never starts from zero once a checkpoint stands, and
// the last run ends with the source's bytes.
TEST_F(FilesOnDiskTest, KilledAtRandomMomentsEveryNextRunContinuesFromItsCheckpoint) {
    const std::string path = "/o/m/resolve/main/big.bin";
    auto content = std::make_shared<const std::string>(make_content(96 * 1024 * 1024));
    serve(path, content, 4ms);
    const fs::path target = downloads() / "big.bin";
    const fs::path partial = downloads() / "big.bin.part";
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::int64_t checkpoint = 0;
    for (int kill = 0; kill < 20 && !fs::exists(target); ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const size_t requests_before = server.requests().size();
        CliProcess run(args({"-x", "2", hub(path)}), dir.path());
        // Mostly a random amount more on disk than the run started from (at
        // times none); every fourth run only once it recorded a checkpoint,
        // so the file moves on.
        const bool after_a_checkpoint = kill % 4 == 3;
        if (after_a_checkpoint) {
            wait_for([&] { return checkpoint_of(target) > checkpoint || fs::exists(target); }, 60s);
        } else {
            const std::int64_t more = std::uniform_int_distribution<std::int64_t>(0, 24 * 1024 * 1024)(random);
            const std::int64_t start = std::max<std::int64_t>(size_of(partial), 0);
            wait_for([&] { return size_of(partial) >= std::min(start + more, std::int64_t(content->size())) ||
                                  fs::exists(target); },
                     60s);
        }
        run.send_signal(SIGKILL);
        const int status = run.wait();
        if (status == 0 && fs::exists(target)) break;  // it finished before the kill
        EXPECT_EQ(status, 128 + SIGKILL);
        EXPECT_THAT(run.err(), Not(HasSubstr("不是本程序下载的")));
        const std::int64_t asked_from = first_range_start(requests_before, path);
        if (asked_from >= 0) {
            EXPECT_GE(asked_from, checkpoint) << "continued from the last checkpoint";
        }
        if (fs::exists(target)) break;
        const std::int64_t recorded = checkpoint_of(target);
        if (after_a_checkpoint) {
            EXPECT_GT(recorded, checkpoint) << "the file moved on";
        }
        EXPECT_GE(recorded, checkpoint) << "a checkpoint never goes back";
        checkpoint = recorded;
        if (fs::exists(partial)) {
            EXPECT_GE(size_of(partial), checkpoint) << "the checkpoint is on disk";
        }
    }
    const size_t requests_before = server.requests().size();
    const CliResult last = run_cli(args({hub(path)}), dir.path());
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    if (!fs::exists(partial) && checkpoint > 0) {
        EXPECT_GE(first_range_start(requests_before, path), checkpoint);
    }
    EXPECT_TRUE(read_file(target.string()) == *content) << "byte-equal to the source";
    EXPECT_FALSE(fs::exists(partial));
}

// A second run of the same command while the first still writes the file is
// refused, and leaves the first one's row and record as they were: killed
// afterwards, the first run's download is still one a crash left, and the
// next run continues it.
TEST_F(FilesOnDiskTest, ARunRefusedBecauseAnotherWritesTheFileLeavesThatDownloadsRecordsAlone) {
    const std::string path = "/o/m/resolve/main/busy.bin";
    auto content = std::make_shared<const std::string>(make_content(16 * 1024 * 1024));
    serve(path, content, 4ms);
    const fs::path target = downloads() / "busy.bin";
    CliProcess first(args({"-x", "1", hub(path)}), dir.path());
    ASSERT_TRUE(wait_for([&] { return checkpoint_of(target) > 0 && writing(target); }, 60s));

    const CliResult second = run_cli(args({"-x", "1", hub(path)}), dir.path());
    EXPECT_EQ(second.status, 3) << second.out << second.err;
    EXPECT_THAT(second.err, HasSubstr("文件正被另一个下载任务写入"));
    EXPECT_TRUE(writing(target)) << "the ledger still says the first run writes it";
    EXPECT_EQ(history_record("busy.bin")["status"], "downloading");

    first.send_signal(SIGKILL);
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
    EXPECT_TRUE(writing(target)) << "what a crash left, for the window's next start to restore";
    const std::int64_t checkpoint = checkpoint_of(target);
    const size_t requests_before = server.requests().size();
    const CliResult last = run_cli(args({"-x", "1", hub(path)}), dir.path());
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_GE(first_range_start(requests_before, path), checkpoint);
    EXPECT_TRUE(read_file(target.string()) == *content);
}

// Between two attempts (the rest after a broken answer, here a long one a
// 503's Retry-After asks for) the file is still the run's: a second process
// finds it taken instead of continuing it and writing it by turns.
TEST_F(FilesOnDiskTest, AFileIsKeptFromAnotherProcessWhileItsRunRestsBetweenAttempts) {
    const std::string path = "/o/m/resolve/main/resting.bin";
    auto content = std::make_shared<const std::string>(make_content(4 * 1024 * 1024));
    auto asked = std::make_shared<std::atomic<int>>(0);
    server.on(path, [content, asked](const Request& request) {
        const int n = ++*asked;
        Reply reply = file_reply(request, content);
        if (n == 1) reply.drop_after = 1024 * 1024;
        if (n == 2) {
            reply = Reply{};
            reply.status = 503;
            reply.headers.push_back({"Retry-After", "30"});
        }
        return reply;
    });
    const fs::path target = downloads() / "resting.bin";
    CliProcess first(args({"-x", "1", "--tries", "5", hub(path)}), dir.path());
    ASSERT_TRUE(wait_for([&] { return *asked >= 2; }, 60s)) << "resting after the 503";

    const CliResult second = run_cli(args({"-x", "1", hub(path)}), dir.path());
    EXPECT_EQ(second.status, 3) << second.out << second.err;
    EXPECT_THAT(second.err, HasSubstr("文件正被另一个下载任务写入"));
    EXPECT_EQ(*asked, 2) << "the second asked the server for nothing";
    first.send_signal(SIGKILL);
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
}

// A download that is to take the place of a file at its name (the user
// said --overwrite, or the program's own older copy whose source changed)
// and is killed midway: the next run of the plain command finishes it over
// that very file, and never over another file put there meanwhile.
TEST_F(FilesOnDiskTest, AReplacementKilledMidwayFinishesOnTheNextRunOverThatFileOnly) {
    enum class Before { users_file_overwritten, own_copy_refreshed };
    const struct {
        const char* name;
        Before before;
        bool file_changed_meanwhile;
    } cases[] = {
        {"the user's file, --overwrite", Before::users_file_overwritten, false},
        {"the user's file, changed after the kill", Before::users_file_overwritten, true},
        {"the program's older copy", Before::own_copy_refreshed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/o/m/resolve/main/") + (c.before == Before::own_copy_refreshed ? "a" : "b") +
                                 std::to_string(c.file_changed_meanwhile) + ".bin";
        const fs::path target = downloads() / fs::path(path).filename();
        const fs::path partial = target.string() + ".part";
        auto content = std::make_shared<const std::string>(make_content(32 * 1024 * 1024));
        std::vector<std::string> first_args{"-x", "2", hub(path)};
        if (c.before == Before::users_file_overwritten) {
            fs::create_directories(downloads());
            write_file(target.string(), "the user's own file");
            first_args.insert(first_args.begin(), "--overwrite");
        } else {
            // Finished once; then the server's file changes.
            serve(path, std::make_shared<const std::string>(1024, 'o'));
            ASSERT_EQ(run_cli(args({hub(path)}), dir.path()).status, 0);
        }
        serve(path, content, 4ms);
        const std::string before = read_file(target.string());

        CliProcess run(args(first_args), dir.path());
        // Until a checkpoint of the new file stands (or it is done already).
        wait_for([&] { return (writing(target) && checkpoint_of(target) > 0) || size_of(target) == 32 * 1024 * 1024; },
                 60s);
        run.send_signal(SIGKILL);
        if (run.wait() == 0) continue;  // finished before the kill: nothing to try
        ASSERT_EQ(read_file(target.string()), before) << "untouched until the rename";

        if (c.file_changed_meanwhile) write_file(target.string(), "the user wrote again");
        const CliResult next = run_cli(args({hub(path)}), dir.path());
        if (c.file_changed_meanwhile) {
            EXPECT_NE(next.status, 0) << next.out << next.err;
            EXPECT_EQ(read_file(target.string()), "the user wrote again");
        } else {
            EXPECT_EQ(next.status, 0) << next.out << next.err;
            EXPECT_TRUE(read_file(target.string()) == *content) << "byte-equal to the source";
            EXPECT_FALSE(fs::exists(partial));
        }
    }
}

// The ledger has no cap: far more finished files than the history's fifty
// are still the program's own, and a rerun fetches none of them.
// A thousand files: the rerun asks each finished one only whether it is
// current, and the event log of a run that long says per file only what
// went wrong, summing up the rest every hundred files.
TEST_F(FilesOnDiskTest, AThousandFinishedFilesRunAgainFetchNothingAndTheLogStaysShort) {
    std::string list;
    std::vector<std::string> paths;
    for (int i = 0; i < 1000; ++i) {
        const std::string path = "/o/m/resolve/main/f" + std::to_string(i) + ".txt";
        serve(path, std::make_shared<const std::string>("file " + std::to_string(i) + " " + std::string(i % 97, 'x')));
        paths.push_back(path);
        list += hub(path) + "\n";
    }
    server.on("/o/m/resolve/main/gone.txt", [](const Request&) { return answer(404, "no such file"); });
    list += hub("/o/m/resolve/main/gone.txt") + "\n";
    write_file(dir.file("list.txt"), list);

    const CliResult first = run_cli(args({"-i", "list.txt", "-j", "8"}), dir.path());
    ASSERT_EQ(first.status, 8) << first.out.substr(0, 2000) << first.err.substr(0, 2000);
    const json log = json::parse(read_file(dir.file("quorlin_downloader.log")));
    EXPECT_LT(log.size(), 250u) << "not a line per file and stage";
    std::string messages;
    for (const json& entry : log) messages += entry["message"].get<std::string>() + "\n";
    EXPECT_THAT(messages, HasSubstr("gone.txt: 错误: 服务器上没有这个文件 (404)"));
    EXPECT_THAT(messages, HasSubstr("已结束 1001/1001 个文件: 完成 1000 个，失败 1 个\n"));
    const size_t before = server.requests().size();

    const CliResult again = run_cli(args({"-i", "list.txt", "-j", "8"}), dir.path());

    EXPECT_EQ(again.status, 8) << again.err.substr(0, 2000);
    EXPECT_THAT(again.err, Not(HasSubstr("不是本程序下载的")));
    const auto sent = server.requests();
    size_t asked = 0;
    for (size_t i = before; i < sent.size(); ++i) {
        if (sent[i].path == "/o/m/resolve/main/gone.txt") continue;
        ++asked;
        EXPECT_FALSE(sent[i].header("range").empty()) << sent[i].path << ": asked only past its end";
    }
    EXPECT_EQ(asked, 1000u);
    for (int i = 0; i < 1000; i += 111)
        EXPECT_EQ(read_file((downloads() / ("f" + std::to_string(i) + ".txt")).string()).substr(0, 5), "file ");
}

// A .part file taken away or replaced while the transfer runs: never 完成,
// never exit 0, the user's file untouched, and the next run does not take
// the user's file for the program's.
TEST_F(FilesOnDiskTest, APartFileTakenAwayDuringTheTransferIsNeverCalledComplete) {
    const std::string path = "/o/m/resolve/main/w.bin";
    auto content = std::make_shared<const std::string>(make_content(16 * 1024 * 1024));
    serve(path, content, 3ms);
    const fs::path target = downloads() / "w.bin";
    const fs::path partial = downloads() / "w.bin.part";
    struct Case {
        const char* name;
        bool put_users_file;  // else only deleted
    };
    for (const Case c : {Case{"deleted", false}, Case{"replaced", true}}) {
        SCOPED_TRACE(c.name);
        forget_ledger();
        fs::remove_all(downloads());
        CliProcess run(args({"-x", "1", hub(path)}), dir.path());
        ASSERT_TRUE(wait_for([&] { return size_of(partial) > 1024 * 1024; }, 60s)) << run.out() << run.err();
        if (c.put_users_file) {
            write_file(dir.file("mine"), "the user's 16 B.");
            fs::rename(dir.file("mine"), partial);
        } else {
            fs::remove(partial);
        }
        const int status = run.wait();
        EXPECT_NE(status, 0) << run.out();
        EXPECT_THAT(run.out(), Not(HasSubstr("全部完成")));
        EXPECT_THAT(run.err(), HasSubstr("下载中的文件被删除或替换了"));
        EXPECT_FALSE(fs::exists(target)) << "nothing under the final name";
        if (!c.put_users_file) continue;
        EXPECT_EQ(read_file(partial.string()), "the user's 16 B.");

        const CliResult again = run_cli(args({hub(path)}), dir.path());
        EXPECT_EQ(again.status, 3) << again.out << again.err;
        EXPECT_EQ(read_file(partial.string()), "the user's 16 B.") << "not taken for the program's";
        EXPECT_FALSE(fs::exists(target));
    }
}

// Nothing is written through a symlink below the chosen folder: a symlinked
// sub-folder of -o, and -c on a target that is a symlink. In a list, such a
// file fails alone and the others are downloaded.
TEST_F(FilesOnDiskTest, NothingIsWrittenThroughASymlinkBelowTheFolder) {
    const std::string path = "/o/m/resolve/main/x.bin";
    const auto content = std::make_shared<const std::string>(make_content(100 * 1024));
    serve(path, content);
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(downloads());
    fs::create_directory_symlink(outside, downloads() / "sub");
    write_file((outside / "x.bin").string(), "the user's file elsewhere");
    fs::create_symlink(outside / "x.bin", downloads() / "x.bin");

    const CliResult through_folder = run_cli(args({"-o", "sub/x.bin", "--overwrite", hub(path)}), dir.path());
    EXPECT_NE(through_folder.status, 0);
    EXPECT_THAT(through_folder.err, HasSubstr("符号链接"));

    const CliResult continue_link = run_cli(args({"-c", hub(path)}), dir.path());
    EXPECT_NE(continue_link.status, 0);
    EXPECT_THAT(continue_link.err, HasSubstr("符号链接"));

    std::vector<std::string> others;
    for (const char* name : {"a.bin", "b.bin"}) {
        const std::string other = std::string("/o/m/resolve/main/") + name;
        serve(other, content);
        others.push_back(other);
    }
    for (const bool continuing : {false, true}) {
        SCOPED_TRACE(continuing ? "-c" : "out= through the symlinked folder");
        const std::string list = hub(others[0]) + "\n" + hub(path) + (continuing ? "\n" : "\n  out=sub/x.bin\n") +
                                 hub(others[1]) + "\n";
        write_file(dir.file("list.txt"), list);
        std::vector<std::string> extra{"-i", dir.file("list.txt")};
        if (continuing) extra.insert(extra.begin(), "-c");
        const CliResult listed = run_cli(args(extra), dir.path());
        EXPECT_EQ(listed.status, 3) << listed.out << listed.err;
        EXPECT_THAT(listed.err, HasSubstr("符号链接"));
        for (const char* name : {"a.bin", "b.bin"}) {
            EXPECT_TRUE(read_file((downloads() / name).string()) == *content) << name << " was still downloaded";
            fs::remove(downloads() / name);
        }
    }

    EXPECT_EQ(read_file((outside / "x.bin").string()), "the user's file elsewhere");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1) << "nothing new outside";
}

// --verify reads every finished file again: a byte changed with its time
// put back (which the quick check of "已是最新" cannot see) and a file deleted
// by hand are named; with --overwrite just those are fetched again.
TEST_F(FilesOnDiskTest, VerifyFindsDamagedAndMissingFilesAndOverwriteFetchesThem) {
    std::map<std::string, std::shared_ptr<const std::string>> contents;
    std::vector<std::string> addresses;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        const std::string path = std::string("/o/m/resolve/main/") + name;
        contents[name] = std::make_shared<const std::string>(make_content(200 * 1024));
        serve(path, contents[name]);
        addresses.push_back(hub(path));
    }
    ASSERT_EQ(run_cli(args(addresses), dir.path()).status, 0);
    const fs::path damaged = downloads() / "a.bin";
    const auto written = fs::last_write_time(damaged);
    fs::permissions(damaged, fs::perms::owner_write, fs::perm_options::add);
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1000);
        file.put('\x7f');
    }
    fs::last_write_time(damaged, written);
    fs::remove(downloads() / "b.bin");

    const CliResult check = run_cli(args({"--verify"}), dir.path());
    EXPECT_EQ(check.status, 9) << check.out << check.err;
    EXPECT_THAT(check.err, HasSubstr("损坏: " + damaged.string()));
    EXPECT_THAT(check.err, HasSubstr("缺失: " + (downloads() / "b.bin").string()));
    EXPECT_THAT(check.err, Not(HasSubstr("c.bin")));
    EXPECT_THAT(check.out, HasSubstr("完好 1 个"));

    const size_t before = server.requests().size();
    const CliResult mend = run_cli(args({"--verify", "--overwrite"}), dir.path());
    EXPECT_EQ(mend.status, 0) << mend.out << mend.err;
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        EXPECT_TRUE(read_file((downloads() / name).string()) == *contents[name]) << name;
    EXPECT_EQ(server.requests().size() - before, 2u) << "only the two bad files";
    EXPECT_EQ(run_cli(args({"--verify"}), dir.path()).status, 0);
}

}  // namespace
