#include "downloader/download_task.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_manager/config_manager.h"
#include "downloader/file_marks.h"
#include "downloader/quorlin_downloader.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quorlin::test::TempDir;
using quorlin::test::write_file;
using ::testing::MatchesRegex;

namespace {

struct NameCase {
    const char* url;
    const char* name;  // nullptr: a generated "download_{seconds}"
};

// Makes a failed case show its address instead of the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.url; }

class ExtractFilename : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExtractFilename, GivesOnePlainName) {
    const NameCase& c = GetParam();
    const std::string name = DownloadTask::_extract_filename(c.url);
    if (c.name) {
        EXPECT_EQ(name, c.name);
    } else {
        // The number changes from run to run, so only the form is checked. MatchesRegex must match
        // the whole name.
        EXPECT_THAT(name, MatchesRegex("download_[0-9]+"));
    }
}

// Percent codes are decoded before the last part is taken: "..%2F..%2Fetc%2Fpasswd" becomes
// "../../etc/passwd" and yields "passwd", and a decoded backslash separates parts too. A byte that
// is not valid UTF-8 and a NUL each become U+FFFD, written here as EF BF BD. The two bytes C2 85
// are one control character, so they give one "_". When the last part is empty, "." or "..", the
// name is generated.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ExtractFilename,
    ::testing::Values(NameCase{"https://h/o/m/resolve/main/model.safetensors?download=true#top", "model.safetensors"},
                      NameCase{"https://h/o/m/my%20file.bin", "my file.bin"},
                      NameCase{"https://h/o/%E6%A8%A1%E5%9E%8B.bin", "模型.bin"},
                      NameCase{"https://h/o/file.bin;v=2", "file.bin"},
                      NameCase{"org/model/tokenizer.json", "tokenizer.json"},
                      NameCase{"https://h/o/..%2F..%2Fetc%2Fpasswd", "passwd"},
                      NameCase{"https://h/o/a%5Cb.bin", "b.bin"},
                      NameCase{"https://h/o/bad%FFname", "bad\xEF\xBF\xBDname"},
                      NameCase{"https://h/o/x%00y", "x\xEF\xBF\xBDy"},
                      // Control characters (C0, DEL, C1) never reach a name.
                      NameCase{"https://h/o/%1B%5B2Jx%0Ay%7Fz%C2%85.bin", "_[2Jx_y_z_.bin"},
                      NameCase{"https://h/o/m/", nullptr},
                      NameCase{"https://h", nullptr},
                      NameCase{"https://h/o/%2E%2E", nullptr},
                      NameCase{"https://h/o/.", nullptr}));

TEST(DownloadTaskFields, JoinFolderAndNameAndStartPending) {
    DownloadTask task("https://h/o/w.bin", "/data/models");
    EXPECT_EQ(task.filename, "w.bin");
    EXPECT_EQ(task.filepath, "/data/models/w.bin");
    EXPECT_EQ(task.chunk_size, 8192);
    EXPECT_EQ(task.status, TaskStatus::pending);
    EXPECT_FALSE(task.is_paused());
    EXPECT_FALSE(task.is_stopped());
    // A given name wins over the one in the address.
    EXPECT_EQ(DownloadTask("https://h/o/w.bin", "/d", "given.bin").filename, "given.bin");
}

TEST(CreateTask, RefusesAGivenNameThatLeavesItsFolder) {
    TempDir dir;
    ConfigManager config(dir.file("config.json"));
    QuorlinDownloader engine(config);
    // The rule looks at the parts between slashes: an empty part, "." or ".." is refused, as are a
    // backslash and an absolute path.
    for (const std::string& bad : {std::string("a/../b.bin"), std::string("a//b.bin"), std::string("a/"),
                                  std::string("a\\b.bin"), std::string("."), std::string(".."),
                                  std::string("/etc/passwd")}) {
        EXPECT_THROW(engine.create_task("https://h/o/w.bin", dir.path().string(), bad), std::invalid_argument);
    }
    // A refused name must throw before the task is registered, or the list would keep a task that
    // cannot run.
    EXPECT_TRUE(engine.tasks().empty());
    // Dots at the start of a longer name are not a parent folder.
    EXPECT_NO_THROW(engine.create_task("https://h/o/w.bin", dir.path().string(), "..good.bin"));
    // A model's file keeps its sub-folders, created on demand.
    EXPECT_EQ(engine.create_task("https://h/o/w.bin", dir.path().string(), "org/model/sub/w.bin")->filepath,
              dir.file("org/model/sub/w.bin"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("org/model/sub")));
    // Control characters of a typed name become "_", as in a name from an address.
    EXPECT_EQ(engine.create_task("https://h/o/w.bin", dir.path().string(), std::string("a\0b\x1b[2J", 7))->filename,
              "a_b_[2J");
}

TEST(CreateTask, RefusesAnAddressOfAnotherSchemeWithAMessageForTheUser) {
    TempDir dir;
    ConfigManager config(dir.file("config.json"));
    QuorlinDownloader engine(config);
    for (const std::string& bad : {std::string("ftp://h/w.bin"), std::string("file:///etc/passwd"),
                                  std::string("FILE:/etc/passwd"), std::string("sftp://h/w.bin")}) {
        // try and catch instead of EXPECT_THROW, because the text of the message is checked as
        // well.
        try {
            engine.create_task(bad, dir.path().string());
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("只支持 http 和 https")) << bad;
        }
    }
    EXPECT_TRUE(engine.tasks().empty());
    // Bare paths and host:port without a scheme keep their routing.
    for (const std::string& good : {std::string("HTTPS://h/a.bin"), std::string("http://h/b.bin"),
                                   std::string("localhost:8080/d.bin")}) {
        EXPECT_NO_THROW(engine.create_task(good, dir.path().string())) << good;
    }
    // A bare path names a file on the mirror; without the mirror it names no server.
    EXPECT_THROW(engine.create_task("org/model/resolve/main/c.bin", dir.path().string()), std::invalid_argument);
    // The engine was built before this change, so create_task has to look at the setting when it
    // is called, not keep the value from construction.
    config.set_use_mirror(true);
    EXPECT_NO_THROW(engine.create_task("org/model/resolve/main/c.bin", dir.path().string()));
}

TEST(CreateTask, UsesTheDownloadFolderAndKeepsOnlyTheNewestTaskPerName) {
    TempDir dir;
    ConfigManager config(dir.file("config.json"));
    config.set_download_path(dir.file("a/b"));
    QuorlinDownloader engine(config);

    auto first = engine.create_task("https://h/o/w.bin");
    // Same file name, so this task takes the first one's place in the engine. The pointer returned
    // for the first stays usable, as the check of its path shows.
    auto second = engine.create_task("https://other/w.bin");
    EXPECT_TRUE(fs::is_directory(dir.file("a/b")));
    EXPECT_EQ(first->filepath, dir.file("a/b/w.bin"));
    EXPECT_EQ(engine.tasks().size(), 1u);
    EXPECT_EQ(engine.task("w.bin"), second);

    // A regular file stands where a folder is needed, so the folder cannot be created. That is a
    // DownloadError, unlike the invalid_argument for a bad name or address.
    write_file(dir.file("blocker"), "x");
    EXPECT_THROW(engine.create_task("https://h/o/w.bin", dir.file("blocker/sub")), DownloadError);
}

TEST(FileMarks, ClearEveryWriteBitAndGiveBackTheOwnersOnly) {
    TempDir dir;
    const std::string path = dir.file("partial.bin");
    // A missing file is reported by the return value, not by an exception.
    EXPECT_FALSE(set_file_readonly(path));
    EXPECT_FALSE(set_file_writable(path));

    write_file(path, "x");
    // As octal modes: 764 becomes 544 when read-only and 744 when writable again. The group's
    // write bit is not given back, and the execute bit is left alone throughout.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::owner_exec);
    EXPECT_TRUE(set_file_readonly(path));
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read | fs::perms::owner_exec);
    EXPECT_TRUE(set_file_writable(path));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read |
                                                  fs::perms::owner_exec);
}

TEST(PauseAndStop, PauseMarksTheFileAndBothCutARestShort) {
    TempDir dir;
    DownloadTask task("https://h/o/w.bin", dir.path().string());
    write_file(task.write_path(), "partial");
    write_file(task.filepath, "the user's");  // never the program's to mark
    task.set_may_resume(true);  // only the program's own file gets the mark

    std::atomic<bool> rested{true};
    std::thread resting([&] { rested = task.rest(std::chrono::hours(1)); });
    task.pause();
    resting.join();
    EXPECT_FALSE(rested) << "a pause wakes a run waiting to try again";
    EXPECT_TRUE(task.is_paused());
    EXPECT_EQ(task.status, TaskStatus::pending) << "the status a row shows is the owner's to set";
    EXPECT_EQ(fs::status(task.write_path()).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_NE(fs::status(task.filepath).permissions() & fs::perms::owner_write, fs::perms::none);

    task.resume();
    EXPECT_FALSE(task.is_paused());
    EXPECT_NE(fs::status(task.write_path()).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_TRUE(task.rest(std::chrono::milliseconds(1))) << "nothing asked: the whole rest passes";

    std::thread stopped_rest([&] { rested = task.rest(std::chrono::hours(1)); });
    task.stop();
    stopped_rest.join();
    EXPECT_FALSE(rested);
    EXPECT_TRUE(task.is_stopped());
    EXPECT_EQ(task.status, TaskStatus::pending) << "stop leaves the status to the owner";
}

}  // namespace
