#include "session/file_ledger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/unique_fd.h"
#include "config_manager/config_manager.h"
#include "session/ledger_import.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorlin::test::TempDir;

constexpr int kRowsPerProcess = 200;
// Both processes' history records fit in the history's 50.
constexpr int kRecordsPerProcess = 20;
constexpr const char* kChildVariable = "QUORLIN_TEST_LEDGER_WRITER";

LedgerRow full_row(const std::string& path, LedgerState state) {
    LedgerRow row;
    row.path = path;
    row.address = "org/model/weights.bin";
    row.fetched_url = "https://cdn.example/objects/ab/cd?sig=x";
    row.etag = "\"abc-123\"";
    row.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    row.total_size = 5'000'000'000;
    row.sha256_expected = std::string(64, 'a');
    row.sha256_actual = std::string(64, 'b');
    row.state = state;
    row.checkpoint = 4'294'967'296;
    // Device and inode numbers with the top bit set, as some file systems give.
    row.identity = FileIdentity{0x8000'0000'0000'0103, 0xffff'ffff'ffff'fff0, 4'294'967'296, 1'700'000'000'123'456'789};
    row.legacy = true;
    row.replaces = FileIdentity{0x8000'0000'0000'0103, 0xffff'ffff'ffff'fff1, 17, 1'700'000'000'000'000'001};
    return row;
}

// What the ledger gave back, with the one column it sets itself taken from
// `stored` after checking it was set.
LedgerRow as_stored(LedgerRow expected, const std::optional<LedgerRow>& stored) {
    if (stored) {
        EXPECT_FALSE(stored->updated.empty());
        expected.updated = stored->updated;
    }
    return expected;
}

std::vector<std::string> paths_of(const std::vector<LedgerRow>& rows) {
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.path);
    return paths;
}

TEST(FileLedger, EveryStateAndEveryColumnComeBackFromTheDisk) {
    TempDir dir;
    const std::string db = dir.file("files.db");
    const std::vector<LedgerState> states{LedgerState::writing,  LedgerState::paused, LedgerState::stopped,
                                          LedgerState::complete, LedgerState::failed, LedgerState::set_aside};
    std::vector<LedgerRow> written;
    {
        FileLedger ledger(db);
        for (LedgerState state : states) {
            // The two conversions have to be inverses for each listed state; a state added to the
            // enum is covered here only once it joins the list above.
            EXPECT_EQ(ledger_state_from(to_string(state)), state);
            written.push_back(full_row("/models/" + std::string(to_string(state)) + ".bin", state));
            ledger.put(written.back());
        }
        // Only path and address are set, so the default state, the absent identity and the unset
        // columns have to survive the round trip too.
        LedgerRow plain;
        plain.path = "/models/plain.bin";
        plain.address = "https://example.com/plain.bin";
        ledger.put(plain);
        written.push_back(plain);
        // A put replaces the whole row: the identity it no longer has goes too.
        LedgerRow replaced = full_row("/models/replaced.bin", LedgerState::writing);
        ledger.put(replaced);
        replaced.identity.reset();
        replaced.etag.clear();
        ledger.put(replaced);
        written.push_back(replaced);
    }
    EXPECT_EQ(ledger_state_from("verifying"), std::nullopt);

    // A second ledger on the same file knows only what reached the disk. It also has to stay open
    // during the permission checks below, because SQLite normally deletes the -wal file when the
    // last connection closes.
    const FileLedger reopened(db);
    for (const LedgerRow& row : written) {
        SCOPED_TRACE(row.path);
        const auto stored = reopened.find(row.path);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, as_stored(row, stored));
    }
    EXPECT_EQ(reopened.find("/models/never.bin"), std::nullopt);
    // It names every file and address the user fetched.
    for (const std::string& file : {db, db + "-wal"}) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
}

TEST(FileLedger, CheckpointAndStateChangeOnlyTheirOwnColumns) {
    TempDir dir;
    FileLedger ledger(dir.file("files.db"));
    LedgerRow row = full_row("/models/a.bin", LedgerState::writing);
    row.updated = "2001-02-03T04:05:06";
    ASSERT_EQ(ledger.import_missing({row}), 1);  // the only way to plant an old `updated`
    ASSERT_EQ(ledger.find(row.path)->updated, "2001-02-03T04:05:06");

    const FileIdentity moved{7, 8, 9, 10};
    EXPECT_TRUE(ledger.checkpoint(row.path, 1234, moved));
    row.checkpoint = 1234;
    row.identity = moved;
    auto stored = ledger.find(row.path);
    // The checkpoint has to renew the stamp. The comparison of the whole row then shows that the
    // columns other than checkpoint, identity and `updated` stayed as imported.
    EXPECT_NE(stored->updated, "2001-02-03T04:05:06");
    EXPECT_EQ(*stored, as_stored(row, stored));

    EXPECT_TRUE(ledger.set_state(row.path, LedgerState::paused));
    row.state = LedgerState::paused;
    stored = ledger.find(row.path);
    EXPECT_EQ(*stored, as_stored(row, stored));

    EXPECT_FALSE(ledger.checkpoint("/models/none.bin", 1, moved));
    EXPECT_FALSE(ledger.set_state("/models/none.bin", LedgerState::complete));
    EXPECT_EQ(ledger.find("/models/none.bin"), std::nullopt);

    ledger.remove(row.path);
    EXPECT_EQ(ledger.find(row.path), std::nullopt);
    EXPECT_FALSE(ledger.set_state(row.path, LedgerState::complete));
}

TEST(FileLedger, RowsBelowAFolderEndOnAPathComponent) {
    TempDir dir;
    FileLedger ledger(dir.file("files.db"));
    // The siblings lie right beside the folder in byte order: '.', '/' and '0' are 0x2E, 0x2F and
    // 0x30. So "/a/b.part" and "/a/b0/x" fall just outside the paths that begin with "/a/b/", and
    // a bound off by one character would let one in.
    for (const char* path : {"/a/b/x", "/a/b/y/z", "/a/b", "/a/bc/x", "/a/b0/x", "/a/b.part", "/ab/x", "/c/模型/x"}) {
        LedgerRow row;
        row.path = path;
        ledger.put(row);
    }
    const struct {
        std::string folder;
        std::vector<std::string> paths;
    } cases[] = {
        {"/a/b", {"/a/b/x", "/a/b/y/z"}},
        {"/a/b/", {"/a/b/x", "/a/b/y/z"}},
        {"/a/b/y", {"/a/b/y/z"}},
        {"/a/bc", {"/a/bc/x"}},
        {"/a", {"/a/b", "/a/b.part", "/a/b/x", "/a/b/y/z", "/a/b0/x", "/a/bc/x"}},
        {"/", {"/a/b", "/a/b.part", "/a/b/x", "/a/b/y/z", "/a/b0/x", "/a/bc/x", "/ab/x", "/c/模型/x"}},
        {"/c/模型", {"/c/模型/x"}},
        // Would match "/a/bc/x" and "/ab/x" if the folder were taken as a pattern.
        {"/a/b_", {}},
        {"/a%", {}},
        {"/a/b/x", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // Order counts as well: rows are expected sorted by the bytes of their path, which puts
        // "/a/b.part" before "/a/b/x". The path "/a/b" is below "/a" but not below itself.
        EXPECT_EQ(paths_of(ledger.rows_below(c.folder)), c.paths) << "below \"" << c.folder << "\"";
    }
}

TEST(FileLedger, ImportTakesInOnlyPathsWithoutARow) {
    TempDir dir;
    FileLedger ledger(dir.file("files.db"));
    const LedgerRow current = full_row("/models/a.bin", LedgerState::complete);
    ledger.put(current);

    LedgerRow old_a;
    old_a.path = current.path;
    old_a.state = LedgerState::paused;
    old_a.legacy = true;
    LedgerRow old_b = old_a;
    old_b.path = "/models/b.bin";
    LedgerRow old_b_again = old_b;
    old_b_again.address = "a second record of the same file";

    // Of three records one goes in: old_a meets the current row, old_b is new, and old_b_again
    // meets the row old_b has just made, so the first record wins.
    EXPECT_EQ(ledger.import_missing({old_a, old_b, old_b_again}), 1);
    auto stored = ledger.find(current.path);
    EXPECT_EQ(*stored, as_stored(current, stored));
    stored = ledger.find(old_b.path);
    EXPECT_EQ(*stored, as_stored(old_b, stored));

    EXPECT_EQ(ledger.import_missing({old_a, old_b}), 0);
    EXPECT_EQ(ledger.import_missing({}), 0);
}

TEST(FileLedger, ThreadsShareOneLedger) {
    TempDir dir;
    FileLedger ledger(dir.file("files.db"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ledger, t] {
            for (int i = 0; i < 100; ++i) {
                LedgerRow row;
                row.path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                ledger.put(row);
                ledger.checkpoint(row.path, i, FileIdentity{1, 2, i, 3});
                ledger.find(row.path);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ledger.rows_below("/").size(), 400u);
}

// The writer the test below starts twice, as a process of its own: it waits
// until its standard input closes, so both begin together.
TEST(LedgerChildProcess, WritesTheRowsItsEnvironmentNames) {
    const char* job = std::getenv(kChildVariable);
    if (!job) GTEST_SKIP() << "run only as a child of the test with two processes";
    std::istringstream lines(job);
    std::string db;
    std::string folder;
    std::string settings;
    std::getline(lines, db);
    std::getline(lines, folder);
    std::getline(lines, settings);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0 || errno == EINTR) {
    }

    FileLedger ledger(db);
    // Each process has its own copy of the settings file in memory, as the
    // window and quorlin-dl do; the lists are kept in the ledger.
    ConfigManager config(settings);
    LedgerLists lists(ledger);
    config.share_lists(&lists);
    for (int i = 0; i < kRowsPerProcess; ++i) {
        LedgerRow row;
        row.path = folder + "/" + std::to_string(i);
        ledger.put(row);
        ASSERT_TRUE(ledger.checkpoint(row.path, i, FileIdentity{1, static_cast<std::uint64_t>(i), i, 0}));
        ASSERT_EQ(ledger.import_missing({row}), 0);
        if (i < kRecordsPerProcess) {
            config.add_unfinished_download("https://hub/" + std::to_string(i), std::to_string(i), folder);
            config.add_download_history("https://hub/" + std::to_string(i), std::to_string(i), "completed", folder);
            // Every other one ends: its unfinished record goes.
            if (i % 2 == 0) config.remove_unfinished_download(folder, std::to_string(i));
        }
    }
    config.share_lists(nullptr);
}

TEST(FileLedger, TwoProcessesWriteIntoOneDatabaseAtOnce) {
    TempDir dir;
    const std::string db = dir.file("files.db");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd start_read(fds[0]);
    UniqueFd start_write(fds[1]);

    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=LedgerChildProcess.WritesTheRowsItsEnvironmentNames";
    std::vector<pid_t> children;
    const std::string settings = dir.file("settings.json");
    for (const char* folder : {"/first", "/second"}) {
        std::vector<std::string> env_text{std::string(kChildVariable) + "=" + db + "\n" + folder + "\n" + settings};
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        char* argv[] = {exe.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, start_read.get(), STDIN_FILENO);
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        children.push_back(child);
    }
    start_read.reset();
    start_write.reset();  // both go
    for (pid_t child : children) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: status " << status;
    }

    const FileLedger ledger(db);
    for (const char* folder : {"/first", "/second"}) {
        const auto rows = ledger.rows_below(folder);
        ASSERT_EQ(rows.size(), static_cast<size_t>(kRowsPerProcess)) << folder;
        for (const auto& row : rows) {
            EXPECT_EQ(std::to_string(row.checkpoint), row.path.substr(row.path.rfind('/') + 1)) << row.path;
        }
    }

    // Neither process wrote back an old copy of the lists over the other's
    // records: the shared lists, and a settings file written from them,
    // hold both processes' records.
    ConfigManager config(settings);
    FileLedger shared(db);
    LedgerLists lists(shared);
    config.share_lists(&lists);
    ASSERT_TRUE(config.save_config());
    const ConfigManager written(settings);
    for (const ConfigManager* reader : {static_cast<const ConfigManager*>(&config), &written}) {
        std::map<std::string, int> history;
        for (const auto& record : reader->get_download_history()) ++history[record.save_path];
        EXPECT_EQ(history, (std::map<std::string, int>{{"/first", kRecordsPerProcess}, {"/second", kRecordsPerProcess}}));
        std::map<std::string, int> unfinished;
        for (const auto& record : reader->get_unfinished_downloads()) ++unfinished[record.save_path];
        EXPECT_EQ(unfinished,
                  (std::map<std::string, int>{{"/first", kRecordsPerProcess / 2}, {"/second", kRecordsPerProcess / 2}}));
    }
    config.share_lists(nullptr);
}

// The window and quorlin-dl change the lists in turn, each through its own
// connection: every change starts from what the other stored last, never
// from the list this one stored before.
TEST(FileLedger, ListsChangedInTurnByTwoConnectionsKeepEveryChange) {
    using json = nlohmann::ordered_json;
    TempDir dir;
    FileLedger first_db(dir.file("files.db"));
    FileLedger second_db(dir.file("files.db"));
    LedgerLists first(first_db);
    LedgerLists second(second_db);
    auto number = [](int n) { return [n](const json& record) { return record.value("n", -1) == n; }; };
    auto append = [&](LedgerLists& lists, int n) {
        return lists.upsert("download_history", number(n), [n](json& record) { record["n"] = n; }, true, 6);
    };
    for (int i = 0; i < 8; ++i) ASSERT_EQ(append(i % 2 == 0 ? first : second, i), true);
    // Each edits a record the other stored; an edit that finds nothing stores nothing.
    ASSERT_EQ(second.upsert("download_history", number(4), [](json& record) { record["done"] = true; }, false, 6), true);
    ASSERT_EQ(first.remove("download_history", number(5)), true);
    ASSERT_EQ(first.upsert("download_history", number(99), [](json& record) { record["n"] = 99; }, false, 6), false);
    ASSERT_EQ(second.remove("download_history", number(99)), false);

    const json expected = json::parse(R"([{"n":2},{"n":3},{"n":4,"done":true},{"n":6},{"n":7}])");
    EXPECT_EQ(*first.read("download_history"), expected);
    EXPECT_EQ(*second.read("download_history"), expected);
    EXPECT_EQ(first_db.list("download_history")->records.size(), expected.size()) << "the oldest left the database";
    EXPECT_FALSE(first.read("unfinished_downloads")) << "a list never stored";
}

void set_user_version(const std::string& db, int version) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
}

TEST(FileLedger, ADatabaseItCannotUseIsRefusedWhenOpened) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> spoil;
    } cases[] = {
        {"not SQLite", [](const std::string& db) { quorlin::test::write_file(db, std::string(8192, 'x')); }},
        {"a damaged page",
         [](const std::string& db) {
             {
                 // The inner block closes this ledger before the file is edited: SQLite normally
                 // moves the -wal contents into the main file on the last close, and until then
                 // the rows may be missing from it.
                 FileLedger ledger(db);
                 for (int i = 0; i < 100; ++i) ledger.put(full_row("/m/" + std::to_string(i), LedgerState::complete));
             }
             // The second page holds part of the table; its header goes.
             std::string bytes = quorlin::test::read_file(db);
             ASSERT_GT(bytes.size(), 8192u);
             // With pages of 4096 bytes the second page starts at offset 4096. The first page,
             // which carries the SQLite file header, stays intact, so the damage is not visible
             // from the header alone.
             bytes.replace(4096, 64, std::string(64, '\xff'));
             quorlin::test::write_file(db, bytes);
         }},
        {"laid out by a newer version",
         [](const std::string& db) {
             // Braces are needed here, since FileLedger(db); would be read as declaring a variable
             // named db. The temporary creates a proper database and is gone by the semicolon,
             // before the version is changed.
             FileLedger{db};
             set_user_version(db, 99);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string db = dir.file("files.db");
        c.spoil(db);
        try {
            FileLedger ledger(db);
            ADD_FAILURE() << "opened";
        } catch (const LedgerError& error) {
            EXPECT_NE(std::string(error.what()).find(db), std::string::npos) << error.what();
        }
    }
}

// A database of the first layout, as the version before this one left it:
// its rows are kept, and it takes the columns and lists added since.
TEST(FileLedger, ADatabaseOfTheFirstLayoutIsBroughtUpToDateWithItsRows) {
    TempDir dir;
    const std::string db = dir.file("files.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, &sqlite3_close);
        const char* first_layout = R"(
CREATE TABLE files (path TEXT PRIMARY KEY NOT NULL, address TEXT NOT NULL, fetched_url TEXT NOT NULL,
    etag TEXT NOT NULL, last_modified TEXT NOT NULL, total_size INTEGER NOT NULL, sha256_expected TEXT NOT NULL,
    sha256_actual TEXT NOT NULL, state TEXT NOT NULL CHECK (state IN ('writing', 'paused', 'stopped', 'complete',
    'failed', 'set_aside')), checkpoint INTEGER NOT NULL, device INTEGER, inode INTEGER, size INTEGER,
    mtime_ns INTEGER, legacy INTEGER NOT NULL, updated TEXT NOT NULL);
INSERT INTO files VALUES ('/m/a.bin', 'o/m/a.bin', 'https://cdn/a', '"e"', '', 10, '', '', 'paused', 4,
    1, 2, 4, 5, 0, '2026-12-01 10:00:00');
PRAGMA user_version=1;)";
        ASSERT_EQ(sqlite3_exec(raw, first_layout, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    FileLedger ledger(db);
    const auto kept = ledger.find("/m/a.bin");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->checkpoint, 4);
    EXPECT_EQ(kept->identity, (FileIdentity{1, 2, 4, 5}));
    EXPECT_FALSE(kept->replaces);

    LedgerRow row = *kept;
    row.replaces = FileIdentity{1, 9, 100, 7};
    ledger.put(row);
    EXPECT_EQ(ledger.find("/m/a.bin")->replaces, row.replaces);
    ledger.edit_list("history", [](FileLedger::ListEdit& edit) {
        edit.append("{}");
        return true;
    });
    EXPECT_EQ(ledger.list("history")->records.size(), 1u);
}

TEST(FileLedger, LivesInTheFolderOfTheSettingsFile) {
    // A settings path without a folder has to give a bare file name; a "/" put in front would move
    // the ledger to the root folder.
    EXPECT_EQ(ledger_path_beside("quorlin_downloader_config.json"), "quorlin_downloader_files.db");
    EXPECT_EQ(ledger_path_beside("conf/quorlin_downloader_config.json"), "conf/quorlin_downloader_files.db");
    EXPECT_EQ(ledger_path_beside("/home/u/.config/quorlin/quorlin_downloader_config.json"),
              "/home/u/.config/quorlin/quorlin_downloader_files.db");
}

}  // namespace
