// The download owner as both front ends use it: files are known by their
// path, and a file the program did not write (or that changed since) is never
// resumed, replaced, marked or deleted without the user's word.
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <gmock/gmock.h>
#include <mutex>
#include <set>

#include "common/unique_fd.h"
#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "session/download_manager.h"
#include "session/file_ledger.h"
#include "support/content.h"
#include "support/digests.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using Answer = DownloadManager::Answer;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";

// The file with a strong ETag, answering a range only when If-Range (if
// sent) still names it; `slow` makes a download last long enough to pause.
Reply versioned(const Request& request, const std::shared_ptr<const std::string>& content, bool slow) {
    // A copy is changed because the request is const. Dropping its Range header makes file_reply
    // send the whole file: with If-Range "v1" the rest is sent, with any other value everything
    // from the first byte.
    Request asked = request;
    const std::string if_range = request.header("if-range");
    if (!if_range.empty() && if_range != "\"v1\"") asked.headers.erase("range");
    Reply reply = file_reply(asked, content);
    reply.headers.emplace_back("ETag", "\"v1\"");
    // 4096 bytes every 5 ms make a file of 3 MiB, which is 768 pieces, last almost 4 seconds.
    // Tests that pause half-way rely on that time.
    if (slow) {
        reply.piece = 4096;
        reply.piece_delay = 5ms;
    }
    return reply;
}

class DownloadManagerTest : public ::testing::Test {
protected:
    // The settings and the engine have to be ready before make_manager, which passes both on. The
    // empty sleep function removes the waits between attempts, so a failing download ends quickly.
    DownloadManagerTest() {
        config.set_download_path((dir.path() / "downloads").string());
        EngineOptions options;
        options.transfer = server.transfer_options();
        options.sleep = [](std::chrono::seconds) {};
        engine = std::make_unique<QuorlinDownloader>(config, options);
        make_manager();
    }
    // The manager goes first, while the engine and the server it works with still exist. Left to
    // the implicit destruction it would outlive the mutex and the vectors declared after it, which
    // its callbacks use.
    ~DownloadManagerTest() override {
        manager.reset();
        server.stop();
    }

    // Also stands in for a restart of the program: the old manager is gone before the new one is
    // built, while the configuration and the files on disk stay. The argument is the number of
    // downloads that may run at once.
    void make_manager(int at_once = 3) {
        manager.reset();
        DownloadManager::Listener listener;
        // Log lines can come from a download's own thread while the test reads them, so both sides
        // take the mutex.
        listener.log = [this](const std::string& line, DownloadManager::Listener::Line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
        listener.ended = [this](const std::shared_ptr<DownloadTask>&) { ++ends; };
        manager = std::make_unique<DownloadManager>(config, *engine, std::move(listener), at_once);
    }

    // The handler holds its own share of the content, so the bytes stay alive after this function
    // has returned.
    void serve(const std::string& path, const std::string& content, bool slow = false) {
        auto shared = std::make_shared<const std::string>(content);
        server.on(path, [shared, slow](const Request& r) { return versioned(r, shared, slow); });
    }

    std::string hub(const std::string& path) const { return std::string("https://") + HUB_HOST + path; }
    std::string downloads(const std::string& name) const { return (dir.path() / "downloads" / name).string(); }

    // Adds and starts one download; the question, if any, is answered with
    // `answer` and counted.
    std::shared_ptr<DownloadTask> start(const std::string& address, const std::string& folder = "",
                                        const std::string& name = "", Answer answer = Answer::refuse) {
        const auto added = manager->add({address, folder, name, ""}, asker(answer), false);
        // Overwritten on every call, so it is empty after an accepted download and tests can only
        // ask about the latest one.
        last_refusal = added.refusal;
        if (added.task) manager->start({added.task});
        return added.task;
    }
    // Each question is stored before it is answered, so asked() counts the questions of the whole
    // test, whichever answer was given.
    DownloadManager::Ask asker(Answer answer) {
        return [this, answer](const DownloadManager::Question& question) {
            std::lock_guard lock(mutex);
            questions.push_back(question);
            return answer;
        };
    }
    // Both conditions are needed: an outcome can be there while the run is still winding up, and
    // checks on files or a second start would then race with it.
    bool ended(const std::shared_ptr<DownloadTask>& task) {
        return wait_for([&] { return task->has_outcome() && !manager->is_running(*task); }, 60s);
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(mutex);
        return lines;
    }
    size_t asked() {
        std::lock_guard lock(mutex);
        return questions.size();
    }

    // The order of these members matters. config is built from dir, and since members are
    // destroyed in reverse, the directory is removed after everything that keeps files in it.
    TempDir dir;
    ConfigManager config{dir.file("config.json")};
    TestServer server;
    std::unique_ptr<QuorlinDownloader> engine;
    std::unique_ptr<DownloadManager> manager;
    std::optional<DownloadManager::Refusal> last_refusal;
    std::atomic<int> ends{0};
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<DownloadManager::Question> questions;
};

// 继续 right after 暂停 while the only slot is taken: the download waits
// behind the one queued before it, and the run it paused must not leave it
// marked paused (its row would offer 继续 for a download already waiting).
TEST_F(DownloadManagerTest, AResumeThatMustWaitStaysWaitingAfterThePausedRunEnds) {
    // With one slot, b has to wait for a. 300000 bytes are 74 pieces and take over a third of a
    // second, which leaves time to pause a in the middle.
    make_manager(1);
    const std::string content = make_content(300000);
    serve("/org/model/resolve/main/a.bin", content, true);
    serve("/org/model/resolve/main/b.bin", content, true);
    auto a = start(hub("/org/model/resolve/main/a.bin"));
    auto b = start(hub("/org/model/resolve/main/b.bin"));
    ASSERT_TRUE(wait_for([&] { return a->downloaded_size > 0; }, 60s));
    ASSERT_EQ(b->status, TaskStatus::pending);

    // No wait between the two calls: the resume has to arrive while the paused run may still be
    // ending. It puts a in line behind b.
    manager->pause(a);
    manager->resume(a);
    // B has the slot once A's paused run is over.
    ASSERT_TRUE(wait_for([&] { return b->status == TaskStatus::downloading || b->has_outcome(); }, 60s));
    // The late end of the paused run must not have overwritten this state with paused.
    EXPECT_EQ(a->status, TaskStatus::pending);

    ASSERT_TRUE(wait_for([&] { return a->status == TaskStatus::completed; }, 60s));
    EXPECT_EQ(read_file(a->filepath), content);
}

TEST_F(DownloadManagerTest, AUsersFileIsAskedAboutEveryTimeAndNeverTouched) {
    serve(kPath, make_content(50000));
    fs::create_directories(dir.path() / "downloads");
    write_file(downloads("weights.bin"), "the user's file");

    // Two rounds, because a refused attempt that left a record behind would make the second one
    // take the file for the program's own.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(start(hub(kPath)), nullptr);
        ASSERT_TRUE(last_refusal);
        EXPECT_EQ(last_refusal->kind, DownloadManager::Refusal::Kind::clash);
        EXPECT_THAT(last_refusal->message, HasSubstr("它不是本程序下载的"));
    }
    EXPECT_EQ(asked(), 2u) << "a refusal leaves nothing behind that would skip the question";

    // A file that appears after the download was added: the run refuses it,
    // and its failure does not make the file the program's.
    fs::remove(downloads("weights.bin"));
    // The name is still free at this point, so no question is asked. The file is put there between
    // add and start, which leaves only the run itself to notice it.
    const auto added = manager->add({hub(kPath), "", "", ""}, asker(Answer::refuse), false);
    ASSERT_TRUE(added.task);
    write_file(downloads("weights.bin"), "placed meanwhile");
    manager->start({added.task});
    ASSERT_TRUE(ended(added.task));
    EXPECT_EQ(added.task->outcome().failure, DownloadFailure::name_clash);
    // This attempt brings the third question. Had the failed run claimed the file, it would have
    // been accepted without one.
    EXPECT_EQ(start(hub(kPath)), nullptr);
    EXPECT_EQ(asked(), 3u);
    manager->remove(added.task);
    EXPECT_EQ(read_file(downloads("weights.bin")), "placed meanwhile");
    // The clash is found before anything is sent, so the server has not seen a single request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadManagerTest, APausedPartialFileReplacedByTheUserIsNeitherResumedNorDeleted) {
    const std::string content = make_content(3 * 1024 * 1024);
    serve(kPath, content, true);
    const auto task = start(hub(kPath));
    ASSERT_TRUE(task);
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 100000; }));
    manager->pause(task);
    ASSERT_TRUE(manager->settle(10s));
    // The user moves their own file over the partial one.
    const std::string users = "the user's own bytes";
    const std::string part = downloads("weights.bin.part");
    fs::permissions(part, fs::perms::owner_write, fs::perm_options::add);
    write_file(dir.file("mine"), users);
    fs::rename(dir.file("mine"), part);

    manager->resume(task);
    ASSERT_TRUE(wait_for([&] { return task->status == TaskStatus::error; }));
    EXPECT_EQ(task->outcome().failure, DownloadFailure::name_clash);
    EXPECT_EQ(read_file(part), users);
    EXPECT_EQ(manager->removal_loss(*task), 0) << "移除 would keep the user's file: nothing to warn of";
    manager->remove(task);
    EXPECT_EQ(read_file(part), users) << "移除 keeps a file the program no longer owns";
    EXPECT_THAT(logged(), Contains("保留不是本任务写入的文件: weights.bin.part"));
    EXPECT_NE(fs::status(part).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_FALSE(fs::exists(downloads("weights.bin")));
}

// The user moves their file over the partial one while the run writes it.
// 重试 then finds it under the .part name and refuses it; neither 移除 nor
// the same address added again may take it for the program's after that.
TEST_F(DownloadManagerTest, APartialFileReplacedWhileRunningStaysTheUsersAfterARetry) {
    const std::string content = make_content(3 * 1024 * 1024);
    serve(kPath, content, true);
    const std::string part = downloads("weights.bin.part");
    const std::string users = "the user's own bytes";
    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "移除" : "added again");
        const auto task = start(hub(kPath), "", "", Answer::refuse);
        ASSERT_TRUE(task);
        ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 100000; }));
        write_file(dir.file("mine"), users);
        fs::rename(dir.file("mine"), part);
        ASSERT_TRUE(ended(task));
        EXPECT_EQ(task->outcome().failure, DownloadFailure::file_replaced);

        // 重试 asks about what stands there now, as a new download would.
        const size_t questions_before = asked();
        EXPECT_EQ(manager->retry(task, asker(Answer::refuse)).task, nullptr);
        EXPECT_EQ(asked(), questions_before + 1) << "the user is asked about their file";
        EXPECT_EQ(read_file(part), users);
        if (removed) manager->remove(task);
        EXPECT_EQ(read_file(part), users) << "the user's file is kept as it is";
        EXPECT_EQ(start(hub(kPath), "", "", Answer::refuse), nullptr);
        ASSERT_TRUE(last_refusal);
        EXPECT_THAT(last_refusal->message, HasSubstr("它不是本程序下载的"));
        EXPECT_EQ(read_file(part), users);
        fs::remove(part);
    }
}

// quorlin-dl writes the file while the window's download of it was paused:
// 继续 is refused as busy, and 移除 of that row takes neither the file nor
// its ledger row from the download that is writing it.
TEST_F(DownloadManagerTest, RemovingADownloadWhoseFileAnotherProcessWritesLeavesFileAndRowAlone) {
    const std::string content = make_content(3 * 1024 * 1024);
    serve(kPath, content, true);
    const auto task = start(hub(kPath));
    ASSERT_TRUE(task);
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 100000; }));
    manager->pause(task);
    ASSERT_TRUE(manager->settle(10s));
    const std::string part = downloads("weights.bin.part");
    const std::string bytes = read_file(part);
    // The other process's writer lock on the file.
    UniqueFd other(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

    manager->resume(task);
    ASSERT_TRUE(wait_for([&] { return task->status == TaskStatus::error && !manager->is_running(*task); }, 60s));
    EXPECT_EQ(task->outcome().failure, DownloadFailure::file_busy);
    manager->remove(task);
    EXPECT_TRUE(read_file(part) == bytes) << "the other download's file stays";
    const FileLedger ledger(ledger_path_beside(config.config_file()));
    EXPECT_TRUE(ledger.find(downloads("weights.bin"))) << "and so does its row";
    // Asked for again meanwhile, it is refused as busy at once, not by a run that fails.
    EXPECT_EQ(start(hub(kPath)), nullptr);
    ASSERT_TRUE(last_refusal);
    EXPECT_EQ(last_refusal->kind, DownloadManager::Refusal::Kind::busy) << last_refusal->message;
    EXPECT_TRUE(read_file(part) == bytes);
}

TEST_F(DownloadManagerTest, OneNameInTwoFoldersIsTwoDownloadsWithTwoHistoryEntries) {
    serve(kPath, make_content(40000));
    const std::string one = (dir.path() / "one").string();
    const std::string two = (dir.path() / "two").string();
    const auto first = start(hub(kPath), one);
    const auto second = start(hub(kPath), two);
    ASSERT_TRUE(first && second) << (last_refusal ? last_refusal->message : "");
    ASSERT_TRUE(ended(first) && ended(second));
    EXPECT_TRUE(first->outcome().is_complete() && second->outcome().is_complete());
    // The path is the key: the same name in two folders must lead to two different tasks.
    EXPECT_NE(manager->find(first->filepath), manager->find(second->filepath));

    const auto history = config.get_download_history();
    ASSERT_EQ(history.size(), 2u);
    // A set, so the test does not depend on the order of the history entries.
    std::set<std::string> folders;
    for (const auto& record : history) folders.insert(record.save_path);
    EXPECT_EQ(folders, (std::set<std::string>{one, two}));
    for (const auto& record : history) {
        EXPECT_EQ(record.status, "completed");
        EXPECT_TRUE(record.fingerprint);
    }
}

TEST_F(DownloadManagerTest, OneAddressUnderTwoNamesKeepsBothAcrossARestart) {
    // 2 MiB last at least 2.5 seconds at the slow pace, so both downloads pass 50000 bytes well
    // before either can finish.
    const std::string content = make_content(2 * 1024 * 1024);
    serve(kPath, content, true);
    const auto a = start(hub(kPath), "", "same1.bin");
    const auto b = start(hub(kPath), "", "same2.bin");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(wait_for([&] { return a->downloaded_size > 50000 && b->downloaded_size > 50000; }));
    EXPECT_EQ(manager->pause_all(), 2u);
    ASSERT_TRUE(manager->settle(10s));
    // These records are what the next manager has to work from. They come in the order the
    // downloads were added, and both carry the same address, so only the name tells them apart.
    const auto records = config.get_unfinished_downloads();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].filename, "same1.bin");
    EXPECT_EQ(records[1].filename, "same2.bin");

    make_manager();
    EXPECT_EQ(manager->restore(), 2);
    for (const auto& task : manager->tasks()) {
        EXPECT_TRUE(task->may_resume()) << task->filename << ": its own partial file, as last written";
        manager->resume(task);
    }
    // Comparing the full content shows that each resumed run continued its own partial file and
    // did not mix in bytes of the other.
    for (const auto& task : manager->tasks()) {
        ASSERT_TRUE(ended(task));
        EXPECT_EQ(read_file(task->filepath), content) << task->filename;
    }
}

TEST_F(DownloadManagerTest, AWaitingDownloadRestoredNeverAdoptsAFilePlacedMeanwhile) {
    serve(kPath, make_content(40000));
    fs::create_directories(dir.path() / "downloads");
    config.add_unfinished_download(hub(kPath), "weights.bin", (dir.path() / "downloads").string(), "paused", "", "",
                                   0, "", "", true);
    write_file(downloads("weights.bin"), "38 bytes the user put there meanwhile");

    EXPECT_EQ(manager->restore(), 1);
    const auto task = manager->tasks().at(0);
    EXPECT_EQ(task->status, TaskStatus::paused) << "nothing starts before the user says so";
    manager->resume(task);
    ASSERT_TRUE(ended(task));
    EXPECT_EQ(task->outcome().failure, DownloadFailure::name_clash);
    EXPECT_EQ(read_file(downloads("weights.bin")), "38 bytes the user put there meanwhile");
    EXPECT_TRUE(server.requests().empty());
}

// A crash leaves a ledger row that says "writing" and a history record that
// says 下载中. Brought back as a paused row, the history and the unfinished
// list say so too, as after a normal close, in the record the download began
// with (also a file named with folders below the download folder, as a
// model's file or an out= name is); continued, it ends whole.
TEST_F(DownloadManagerTest, ADownloadACrashLeftComesBackPausedInItsRowItsHistoryAndTheList) {
    const std::string content = make_content(200000);
    serve(kPath, content);
    const std::string folder = (dir.path() / "downloads").string();
    for (const std::string name : {"weights.bin", "org/model/weights.bin"}) {
        SCOPED_TRACE(name);
        make_manager();
        config.clear_download_history();
        fs::create_directories(fs::path(downloads(name)).parent_path());
        const std::string part = downloads(name + ".part");
        write_file(part, content.substr(0, 70000));
        LedgerRow row;
        row.path = downloads(name);
        row.address = hub(kPath);
        row.fetched_url = hub(kPath);
        row.etag = "\"v1\"";
        row.state = LedgerState::writing;
        row.checkpoint = 65536;
        row.identity = identity_at(part);
        manager->ledger().put(row);
        config.add_download_history(hub(kPath), name, "downloading", folder);

        make_manager();
        ASSERT_EQ(manager->restore(), 1);
        const auto task = manager->tasks().at(0);
        EXPECT_EQ(task->status, TaskStatus::paused);
        auto history = config.get_download_history();
        ASSERT_EQ(history.size(), 1u) << "one record for the file, not a second under another split of its path";
        EXPECT_EQ(history[0].status, "paused");
        EXPECT_EQ(history[0].filename, name);
        ASSERT_EQ(config.get_unfinished_downloads().size(), 1u);
        EXPECT_EQ(manager->ledger().find(row.path)->state, LedgerState::paused);
        manager->resume(task);
        ASSERT_TRUE(ended(task));
        EXPECT_EQ(read_file(task->filepath), content);
        EXPECT_TRUE(config.get_unfinished_downloads().empty());
        history = config.get_download_history();
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].status, "completed");
        fs::remove(task->filepath);
    }
}

TEST_F(DownloadManagerTest, AFinishedFileAskedForAgainIsUpToDateWithoutABodyFetched) {
    const std::string content = make_content(300000);
    serve(kPath, content);
    const auto first = start(hub(kPath));
    ASSERT_TRUE(first && ended(first));
    ASSERT_TRUE(first->outcome().is_complete());
    // Taken after the first download is over, so that the second one can be shown to cost exactly
    // one more request.
    const size_t requests = server.requests().size();

    const auto again = start(hub(kPath));
    ASSERT_TRUE(again) << (last_refusal ? last_refusal->message : "");
    ASSERT_TRUE(ended(again));
    EXPECT_EQ(again->outcome().end, DownloadEnd::up_to_date);
    EXPECT_EQ(asked(), 0u) << "the program's own file, unchanged";
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), requests + 1);
    // The range starts just behind the last byte, bytes=300000- here, so an unchanged file has
    // nothing left to send. If-Range covers the other case: with a new ETag the server would
    // ignore the range and send the whole file.
    EXPECT_EQ(sent.back().header("range"), "bytes=" + std::to_string(content.size()) + "-");
    EXPECT_EQ(sent.back().header("if-range"), "\"v1\"");
    EXPECT_EQ(read_file(downloads("weights.bin")), content);
}

TEST_F(DownloadManagerTest, OverwriteLeavesTheUsersFileAsItIsUntilTheNewOneIsComplete) {
    const std::string content = make_content(2 * 1024 * 1024);
    serve(kPath, content, true);
    fs::create_directories(dir.path() / "downloads");
    write_file(downloads("weights.bin"), "mine");

    // Removed half-way: nothing of the user's file changed.
    auto task = start(hub(kPath), "", "", Answer::overwrite);
    ASSERT_TRUE(task);
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 100000; }));
    // The new data goes to the separate file named by write_path, so the old one can still be read
    // in full while the download runs.
    EXPECT_EQ(read_file(downloads("weights.bin")), "mine");
    manager->remove(task);
    // The worker may still hold the partial file when remove returns. Without this wait the check
    // that it is gone could come too early.
    ASSERT_TRUE(manager->wait_workers(10s));
    EXPECT_EQ(read_file(downloads("weights.bin")), "mine");
    EXPECT_FALSE(fs::exists(task->write_path())) << "the hidden partial goes with the row";

    // Through to the end: replaced in one step.
    task = start(hub(kPath), "", "", Answer::overwrite);
    ASSERT_TRUE(task && ended(task));
    EXPECT_TRUE(task->outcome().is_complete());
    EXPECT_EQ(read_file(downloads("weights.bin")), content);
    // One entry in the folder means that only weights.bin is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "downloads"), fs::directory_iterator{}), 1)
        << "no hidden file left behind";
    // The first overwrite was abandoned, so the file was still the user's and its permission did
    // not carry over: the second start had to ask again.
    EXPECT_EQ(asked(), 2u);
    EXPECT_THAT(questions.back().text, HasSubstr("它不是本程序下载的"));
}

// Closing with one download running and two waiting, the last of them
// paused by hand first: the next start brings all three back paused, in the
// list's order, and nothing runs until they are continued, in that order.
TEST_F(DownloadManagerTest, ARestartBringsEveryUnfinishedDownloadBackPausedInTheListsOrder) {
    make_manager(1);
    const std::string content = make_content(400000);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) serve(std::string("/org/model/resolve/main/") + name, content, true);
    const auto a = start(hub("/org/model/resolve/main/a.bin"));
    const auto b = start(hub("/org/model/resolve/main/b.bin"));
    const auto c = start(hub("/org/model/resolve/main/c.bin"));
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(wait_for([&] { return a->downloaded_size > 20000; }));
    manager->pause(c);  // its record is the first one written
    EXPECT_EQ(manager->pause_all(), 1u);
    ASSERT_TRUE(manager->settle(10s));

    make_manager(1);
    EXPECT_EQ(manager->restore(), 3);
    std::vector<std::string> names;
    for (const auto& task : manager->tasks()) {
        names.push_back(task->filename);
        EXPECT_EQ(task->status, TaskStatus::paused) << task->filename;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
    EXPECT_EQ(manager->queue().active(), 0u) << "a download that was waiting does not start by itself";
    EXPECT_EQ(manager->running_workers(), 0u);

    for (const auto& task : manager->tasks()) manager->resume(task);
    std::vector<std::string> waiting;
    for (const auto& task : manager->queue().waiting()) waiting.push_back(task->filename);
    EXPECT_EQ(waiting, (std::vector<std::string>{"b.bin", "c.bin"})) << "a.bin has the one slot";
    for (const auto& task : manager->tasks()) {
        ASSERT_TRUE(wait_for([&] { return task->status == TaskStatus::completed; }, 60s)) << task->filename;
        EXPECT_EQ(read_file(task->filepath), content);
    }
}

// A model's files are one group: a restart brings it back whole, its
// finished file complete and the others paused, with the digest the listing
// required; its finished file stays until the whole model is cleared, and
// removing a file says what it would cost.
TEST_F(DownloadManagerTest, AModelsGroupComesBackWithItsFinishedFilesAfterARestart) {
    make_manager(2);
    const std::string small = make_content(3000);
    const std::string big = make_content(2 * 1024 * 1024);
    serve("/org/m/resolve/c0/config.json", small);
    serve("/org/m/resolve/c0/big.bin", big, true);
    serve("/org/m/resolve/c0/later.bin", small);
    const std::string folder = (dir.path() / "downloads").string();
    DownloadGroup group{folder + "/org/m", "org/m", folder, {}};
    std::vector<std::shared_ptr<DownloadTask>> tasks;
    for (const char* name : {"config.json", "big.bin", "later.bin"}) {
        const std::string address = hub(std::string("/org/m/resolve/c0/") + name);
        const std::string sha = name == std::string("later.bin") ? sha256_hex(small) : "";
        const auto added = manager->add({address, folder, std::string("org/m/") + name, sha}, asker(Answer::refuse), false);
        ASSERT_TRUE(added.task) << name;
        tasks.push_back(added.task);
        group.members.push_back({std::string("org/m/") + name, address, 0, sha});
    }
    manager->group(group);
    manager->start({tasks[0], tasks[1]});  // later.bin never begins
    ASSERT_TRUE(wait_for([&] { return tasks[0]->status == TaskStatus::completed && tasks[1]->downloaded_size > 50000; }));
    ASSERT_TRUE(manager->group_of(tasks[2]->filepath));
    EXPECT_FALSE(manager->group_of(downloads("elsewhere.bin")));
    EXPECT_EQ(manager->pause_all(), 1u);
    ASSERT_TRUE(manager->settle(10s));
    ASSERT_TRUE(manager->wait_workers(10s));

    make_manager(2);
    EXPECT_EQ(manager->restore(), 2) << "the two unfinished files";
    const auto groups = manager->groups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].title, "org/m");
    ASSERT_EQ(groups[0].members.size(), 3u);
    const auto config_task = manager->find(tasks[0]->filepath);
    const auto big_task = manager->find(tasks[1]->filepath);
    const auto later_task = manager->find(tasks[2]->filepath);
    ASSERT_TRUE(config_task && big_task && later_task);
    EXPECT_EQ(config_task->status, TaskStatus::completed);
    EXPECT_EQ(config_task->total_size, static_cast<std::int64_t>(small.size()));
    EXPECT_EQ(big_task->status, TaskStatus::paused);
    EXPECT_EQ(later_task->status, TaskStatus::paused);
    EXPECT_EQ(later_task->required_sha256(), sha256_hex(small));

    // What 移除 would cost: the partial file only.
    EXPECT_EQ(manager->removal_loss(*big_task), fs::file_size(big_task->write_path()));
    EXPECT_GT(manager->removal_loss(*big_task), 0);
    EXPECT_EQ(manager->removal_loss(*config_task), 0) << "a finished file is kept";
    EXPECT_EQ(manager->removal_loss(*later_task), 0) << "nothing on disk yet";

    EXPECT_TRUE(manager->forget_finished().empty()) << "its model is still under way";
    manager->remove(big_task);
    manager->remove(later_task);
    ASSERT_EQ(manager->groups().size(), 1u);
    EXPECT_EQ(manager->groups()[0].members.size(), 1u) << "removed files leave the group";
    EXPECT_EQ(manager->forget_finished().size(), 1u) << "the model is all there now";
    EXPECT_TRUE(manager->groups().empty());
    EXPECT_EQ(read_file(tasks[0]->filepath), small);

    make_manager(2);
    EXPECT_EQ(manager->restore(), 0);
    EXPECT_TRUE(manager->groups().empty());
    EXPECT_TRUE(manager->tasks().empty());
}

// A model's files, added (not started) and grouped as the window does.
class ModelGroupTest : public DownloadManagerTest {
protected:
    std::string folder() const { return (dir.path() / "downloads").string(); }
    std::vector<std::shared_ptr<DownloadTask>> add_model(const std::vector<std::string>& names) {
        DownloadGroup group{folder() + "/org/m", "org/m", folder(), {}};
        std::vector<std::shared_ptr<DownloadTask>> tasks;
        for (const std::string& name : names) {
            const std::string address = hub("/org/m/resolve/c0/" + name);
            const auto added = manager->add({address, folder(), "org/m/" + name, ""}, asker(Answer::refuse), false);
            EXPECT_TRUE(added.task) << name;
            if (!added.task) continue;
            tasks.push_back(added.task);
            group.members.push_back({"org/m/" + name, address, 0, ""});
        }
        manager->group(group);
        return tasks;
    }
    std::vector<std::string> member_names() const {
        std::vector<std::string> names;
        for (const auto& group : manager->groups())
            for (const auto& member : group.members) names.push_back(member.name);
        return names;
    }
    void close_and_restore(int at_once = 3) {
        manager->pause_all();
        ASSERT_TRUE(manager->settle(10s));
        ASSERT_TRUE(manager->wait_workers(10s));
        make_manager(at_once);
        manager->restore();
    }
};

// The .part file of a model's file is replaced under its run; 重试 asks and
// 重命名 saves it under another name: it stays the model's file under that
// name, and a restart brings back no download under the old one.
TEST_F(ModelGroupTest, AFileRetriedUnderAnotherNameStaysInItsModel) {
    const std::string content = make_content(3 * 1024 * 1024);
    serve("/org/m/resolve/c0/big.bin", content, true);
    const auto tasks = add_model({"big.bin", "later.bin"});  // later.bin never begins
    ASSERT_EQ(tasks.size(), 2u);
    const auto big = tasks[0];
    manager->start({big});
    ASSERT_TRUE(wait_for([&] { return big->downloaded_size > 100000; }));
    write_file(dir.file("mine"), "the user's own bytes");
    fs::rename(dir.file("mine"), big->write_path());
    ASSERT_TRUE(ended(big));
    ASSERT_EQ(big->outcome().failure, DownloadFailure::file_replaced);

    const auto again = manager->retry(big, asker(Answer::rename));
    ASSERT_TRUE(again.task) << (again.refusal ? again.refusal->message : "");
    EXPECT_EQ(again.task->filename, "org/m/big (1).bin");
    EXPECT_EQ(member_names(), (std::vector<std::string>{"org/m/big (1).bin", "org/m/later.bin"}));
    EXPECT_TRUE(manager->group_of(again.task->filepath));
    EXPECT_FALSE(manager->group_of(big->filepath));
    ASSERT_TRUE(wait_for([&] { return again.task->status == TaskStatus::completed; }, 60s));
    EXPECT_EQ(read_file(again.task->filepath), content);

    close_and_restore();
    EXPECT_FALSE(manager->find(big->filepath)) << "no download comes back under the old name";
    ASSERT_TRUE(manager->find(again.task->filepath));
    EXPECT_EQ(manager->find(again.task->filepath)->status, TaskStatus::completed);
    EXPECT_EQ(member_names(), (std::vector<std::string>{"org/m/big (1).bin", "org/m/later.bin"}));
}

// A model's file that cannot come back this time stays the model's: one whose
// .part file was deleted while the program was closed comes back paused, to
// start from zero; one another process writes is left to it this time; the
// start after has all of them.
TEST_F(ModelGroupTest, ARestoreKeepsTheFilesOfAModelItCannotBringBackThisTime) {
    const std::string content = make_content(3 * 1024 * 1024);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) serve(std::string("/org/m/resolve/c0/") + name, content, true);
    const auto tasks = add_model({"a.bin", "b.bin", "c.bin"});
    ASSERT_EQ(tasks.size(), 3u);
    manager->start(tasks);
    for (const auto& task : tasks) ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 50000; }));
    manager->pause_all();
    ASSERT_TRUE(manager->settle(10s));
    ASSERT_TRUE(manager->wait_workers(10s));
    fs::remove(tasks[1]->write_path());
    // The other process's writer lock on the file.
    UniqueFd other(::open(tasks[2]->write_path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

    make_manager();
    manager->restore();
    const auto deleted = manager->find(tasks[1]->filepath);
    ASSERT_TRUE(deleted) << "its .part file was deleted";
    EXPECT_EQ(deleted->status, TaskStatus::paused);
    EXPECT_EQ(deleted->downloaded_size, 0);
    EXPECT_FALSE(manager->find(tasks[2]->filepath)) << "another process writes it";
    EXPECT_EQ(member_names(), (std::vector<std::string>{"org/m/a.bin", "org/m/b.bin", "org/m/c.bin"}));

    other.reset();
    make_manager();
    manager->restore();
    for (const auto& task : tasks) {
        const auto back = manager->find(task->filepath);
        ASSERT_TRUE(back) << task->filename;
        EXPECT_EQ(back->status, TaskStatus::paused) << task->filename;
    }
    EXPECT_EQ(member_names(), (std::vector<std::string>{"org/m/a.bin", "org/m/b.bin", "org/m/c.bin"}));
}

// The order kept for the next start names what a next start brings back: a
// finished file of its own leaves it, a model's finished file stays, and of
// what another process left there only what something still names.
TEST_F(ModelGroupTest, TheKeptOrderNamesOnlyWhatTheNextStartBringsBack) {
    const std::string small = make_content(3000);
    serve(kPath, small);
    serve("/org/m/resolve/c0/config.json", small);
    serve("/org/m/resolve/c0/big.bin", make_content(3 * 1024 * 1024), true);
    const auto single = start(hub(kPath));
    ASSERT_TRUE(single && ended(single));
    const auto tasks = add_model({"config.json", "big.bin"});
    ASSERT_EQ(tasks.size(), 2u);
    manager->start(tasks);
    ASSERT_TRUE(wait_for([&] { return tasks[0]->status == TaskStatus::completed && tasks[1]->downloaded_size > 50000; }));
    // Left by another process: a file nothing names any more, and one whose
    // download is still unfinished there.
    const std::string gone = downloads("gone.bin");
    const std::string elsewhere = downloads("elsewhere.bin");
    config.add_unfinished_download(hub("/org/model/resolve/main/elsewhere.bin"), "elsewhere.bin", folder());
    manager->ledger().edit_list("list_order", [&](FileLedger::ListEdit& edit) {
        edit.append(gone);
        edit.append(elsewhere);
        return true;
    });

    manager->pause_all();
    ASSERT_TRUE(manager->settle(10s));
    const auto stored = manager->ledger().list("list_order");
    ASSERT_TRUE(stored);
    std::vector<std::string> order;
    for (const auto& record : stored->records) order.push_back(record.body);
    EXPECT_EQ(order, (std::vector<std::string>{tasks[0]->filepath, tasks[1]->filepath, elsewhere}));
}

}  // namespace

namespace {

// 重试 on a download whose run rests before its next attempt ends that run
// at once; only the new run asks the server again.
TEST_F(DownloadManagerTest, RetryDuringBackOffEndsTheRestingRunAndStartsAfreshAtOnce) {
    const auto content = std::make_shared<const std::string>(make_content(200000));
    // Atomic because the handler reads it on the server's side while the test sets it.
    std::atomic<bool> up{false};
    server.on(kPath, [&, content](const Request& r) {
        if (!up) {
            Reply reply;
            reply.status = 503;
            return reply;
        }
        return versioned(r, content, false);
    });
    // The fixture's engine skips its waits, so it has no rest that a retry could cut short. This
    // one keeps the real sleep.
    EngineOptions options;
    options.transfer = server.transfer_options();  // its back-off really waits
    QuorlinDownloader resting(config, options);
    std::atomic<int> failures{0};
    DownloadManager::Listener listener;
    listener.ended = [&](const std::shared_ptr<DownloadTask>& t) {
        if (t->outcome().end == DownloadEnd::failed) ++failures;
    };
    // A failed attempt that will be repeated does not have to end the run, so the failure is also
    // looked for in status messages. Counting it in both callbacks does no harm, as the test only
    // waits for more than zero.
    listener.status = [&](const std::shared_ptr<DownloadTask>& t, const std::string&, bool) {
        if (t->has_outcome() && t->outcome().end == DownloadEnd::failed) ++failures;
    };
    // Declared after the engine and the counter, so it is destroyed before them and its callbacks
    // never touch a dead object.
    DownloadManager owner(config, resting, std::move(listener), 3);
    const auto added = owner.add({hub(kPath), "", "", ""}, asker(Answer::refuse), false);
    ASSERT_TRUE(added.task);
    owner.start({added.task});
    ASSERT_TRUE(wait_for([&] { return failures.load() > 0; }));

    // Set before the retry, so that the new run's first request already gets the file.
    up = true;
    const auto again = owner.retry(added.task, asker(Answer::refuse));
    // A retry reuses the row: the same task object comes back, so pointers held elsewhere stay
    // good.
    ASSERT_EQ(again.task, added.task);
    ASSERT_TRUE(wait_for([&] { return added.task->status == TaskStatus::completed; }, 60s));
    EXPECT_EQ(read_file(added.task->filepath), *content);
    // One request got the 503 and one got the file. A third would mean that the old run had woken
    // up and tried again.
    EXPECT_EQ(server.request_count(kPath), 2u) << "the resting run made no attempt of its own";
}

}  // namespace

namespace {

// The front ends act from their thread while the transfer reports from its
// own. The owner applies both on one strand: its listener is never entered
// twice at once and may wait for another thread that reads the owner's views
// (no lock of the owner is held around a listener call), and pause / resume
// storms from two threads leave one writer, the file ending as the source.
TEST_F(DownloadManagerTest, ActionsFromTwoThreadsWhileItRunsEndWithTheSourcesBytes) {
    const std::string content = make_content(1500000);
    serve(kPath, content, true);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> views_read{0};
    auto enter = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
    };
    auto leave = [&] { inside.fetch_sub(1); };
    DownloadManager::Listener listener;
    listener.status = [&](const std::shared_ptr<DownloadTask>& task, const std::string&, bool) {
        enter();
        std::thread reader([&] {
            (void)manager->tasks();
            (void)manager->is_running(*task);
            (void)manager->running_workers();
        });
        reader.join();
        ++views_read;
        leave();
    };
    listener.log = [&](const std::string&, DownloadManager::Listener::Line) {
        enter();
        leave();
    };
    listener.ended = [&](const std::shared_ptr<DownloadTask>&) {
        enter();
        ++ends;
        leave();
    };
    manager = std::make_unique<DownloadManager>(config, *engine, std::move(listener), 3);

    const auto added = manager->add({hub(kPath), "", "", ""}, asker(Answer::refuse), false);
    ASSERT_TRUE(added.task);
    const auto task = added.task;
    manager->start({task});
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 100000; }, 60s));
    std::vector<std::thread> storms;
    for (int t = 0; t < 2; ++t) {
        storms.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                manager->pause(task);
                manager->resume(task);
            }
        });
    }
    for (auto& storm : storms) storm.join();
    if (task->status == TaskStatus::paused) manager->resume(task);
    ASSERT_TRUE(wait_for([&] { return task->status == TaskStatus::completed && !manager->is_running(*task); }, 120s))
        << to_string(task->status) << " " << (task->has_outcome() ? task->outcome().reason : "");
    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_FALSE(overlapped) << "the listener was entered twice at once";
    EXPECT_GT(views_read.load(), 0);
    EXPECT_EQ(ends.load(), 1) << "one end, however many runs";
    manager.reset();
}

}  // namespace

namespace {

// A long list is held as addresses and names: at no moment does the owner
// keep more downloads than run and wait beside them, each file still ends
// once, and a file refused when its turn comes is told by its path.
TEST_F(DownloadManagerTest, HeldFilesBecomeDownloadsOnlyNearTheirTurnAndAreForgottenAfter) {
    make_manager(2);
    std::mutex seen_mutex;
    size_t most_kept = 0;
    std::vector<std::string> ended_paths, refused_paths;
    DownloadManager::Listener listener;
    listener.ended = [&](const std::shared_ptr<DownloadTask>& task) {
        std::lock_guard lock(seen_mutex);
        most_kept = std::max(most_kept, manager->tasks().size());
        ended_paths.push_back(task->filepath);
    };
    listener.refused = [&](const std::string& path, const DownloadManager::Refusal& refusal) {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(refusal.kind, DownloadManager::Refusal::Kind::clash);
        refused_paths.push_back(path);
    };
    manager.reset();
    manager = std::make_unique<DownloadManager>(config, *engine, std::move(listener), 2);

    constexpr int kFiles = 60;
    std::vector<DownloadManager::Request> files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/org/model/resolve/main/f" + std::to_string(i) + ".bin";
        serve(path, make_content(1000 + i));
        files.push_back({hub(path), (dir.path() / "downloads").string(), "", ""});
    }
    // One of them meets a file of the user's when its turn comes.
    fs::create_directories(dir.path() / "downloads");
    write_file(downloads("f7.bin"), "the user's");
    // And one cannot be held at all.
    files.push_back({hub("/org/model/resolve/main/" + std::string(300, 'n') + ".bin"), (dir.path() / "downloads").string(), "", ""});

    const auto refused_now = manager->add_later(std::move(files), asker(Answer::refuse), false);

    ASSERT_EQ(refused_now.size(), 1u);
    EXPECT_EQ(refused_now[0].first, kFiles + 0u);
    EXPECT_EQ(refused_now[0].second.failure, DownloadFailure::name_too_long);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(seen_mutex);
        return ended_paths.size() + refused_paths.size() == kFiles;
    }, 60s));
    ASSERT_TRUE(wait_for([&] { return manager->running_workers() == 0; }, 60s));
    std::lock_guard lock(seen_mutex);
    EXPECT_LE(most_kept, 4u) << "two running and two waiting, never the whole list";
    EXPECT_EQ(refused_paths, std::vector<std::string>{downloads("f7.bin")});
    EXPECT_EQ(std::set<std::string>(ended_paths.begin(), ended_paths.end()).size(), kFiles - 1u) << "each once";
    EXPECT_EQ(read_file(downloads("f59.bin")), make_content(1059));
    EXPECT_EQ(read_file(downloads("f7.bin")), "the user's");
    EXPECT_TRUE(manager->tasks().empty()) << "each forgotten once it ended";
    EXPECT_TRUE(engine->tasks().empty());
    // More than the history holds: it took them in batches, the last ones
    // too (before the owner went), none of them twice.
    std::set<std::string> recorded;
    for (const HistoryRecord& record : config.get_download_history()) {
        EXPECT_TRUE(recorded.insert(record.filename).second) << record.filename;
        EXPECT_EQ(record.status, "completed") << record.filename;
    }
    EXPECT_EQ(recorded.size(), 50u);
    for (const char* last : {"f58.bin", "f59.bin"}) EXPECT_TRUE(recorded.count(last)) << last;
}

}  // namespace
