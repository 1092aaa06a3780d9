#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <thread>

#include "downloader/transfer_fixture.h"
#include "support/wait_for.h"
#include "support/socks_proxy.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";

TEST_F(TransferTest, DownloadsAHubPageAddressIntoTheDownloadFolder) {
    const std::string content = make_content(100000);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });

    auto task = engine->create_task(hub("/org/model/blob/main/weights.bin"));
    ASSERT_TRUE(run(*task));

    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_EQ(task->filepath, (dir.path() / "downloads" / "weights.bin").string());
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
    EXPECT_TRUE(task->outcome().is_complete());
    EXPECT_EQ(task->total_size, 100000);
    EXPECT_EQ(task->downloaded_size, 100000);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().speed, 0.0);
    EXPECT_EQ(progress.back().eta, 0.0);
    EXPECT_FALSE(is_read_only(task->filepath));

    const Request request = server.requests().at(0);
    EXPECT_EQ(request.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.0");
    EXPECT_EQ(request.header("range"), "");
    EXPECT_EQ(request.header("accept-encoding"), "") << "byte ranges need the body as stored";
}

// expected_total is 0 in the cases whose reply gives no length: the total stays unknown even after
// a successful run.
struct ResumeCase {
    const char* name;
    size_t partial;        // bytes already on disk (garbage when the server ignores the range)
    bool honour_range;
    bool send_length;
    std::int64_t expected_total;
    const char* expected_range;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeTest : public TransferTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, ContinuesFromThePartialFileOrStartsOver) {
    const ResumeCase& c = GetParam();
    const std::string content = make_content(50000);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content, c.honour_range);
        reply.send_length = c.send_length;
        return reply;
    });
    auto task = engine->create_task(hub(kPath));
    // With no partial bytes the task is still marked as resumable though no file is written, so
    // the missing file alone has to lead to a request without a range.
    if (c.partial > 0 || c.expected_range[0] == '\0') {
        // Where the server ignores the range, the old bytes are x's, so one left in the result
        // fails the comparison. The case with 60000 of them is longer than the 50000-byte content,
        // so the fresh copy must also not keep the old tail.
        const std::string on_disk = c.honour_range ? content.substr(0, c.partial) : std::string(c.partial, 'x');
        if (c.partial > 0) write_file(task->write_path(), on_disk);
        own_partial(*task, content);  // the program's own partial file
    }

    ASSERT_TRUE(run(*task));

    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_FALSE(fs::exists(task->write_path())) << "the partial file took the name";
    EXPECT_EQ(server.requests().at(0).header("range"), c.expected_range);
    // In resumes_with_206 the request starts at byte 20000, so 30000 bytes are still to come, yet
    // the total is 50000: the bytes already on disk count in.
    EXPECT_EQ(task->total_size, c.expected_total);
    EXPECT_EQ(task->eta, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeTest,
    ::testing::Values(ResumeCase{"no_file", 0, true, true, 50000, ""},
                      ResumeCase{"resumes_with_206", 20000, true, true, 50000, "bytes=20000-"},
                      ResumeCase{"range_ignored_with_length", 20000, false, true, 50000, "bytes=20000-"},
                      ResumeCase{"range_ignored_without_length", 60000, false, false, 0, "bytes=60000-"},
                      ResumeCase{"no_length", 0, true, false, 0, ""}));

// A zero-length partial file is treated like none: although the task may resume, the request
// carries no range instead of one that starts at byte 0.
TEST_F(TransferTest, AnEmptyFileOnDiskIsWrittenFromTheStart) {
    const std::string content = make_content(3000);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    auto task = engine->create_task(hub(kPath));
    write_file(task->write_path(), "");
    own_partial(*task, content);  // the program's own partial file
    ASSERT_TRUE(run(*task));
    EXPECT_EQ(server.requests().at(0).header("range"), "");
    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_FALSE(fs::exists(task->write_path()));
}

TEST_F(TransferTest, AnEmptyBodyCompletesWithOneReport) {
    // A default Reply has no body, so no chunk ever arrives. The one report is the closing one,
    // and an empty file must still appear under the final name.
    server.on(kPath, [&](const Request&) { return Reply{}; });
    auto task = engine->create_task(hub(kPath));
    ASSERT_TRUE(run(*task));
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_EQ(task->downloaded_size, 0);
    EXPECT_TRUE(fs::exists(task->filepath));
}

// The program's own partial file holds every byte already (a run ended
// between the last byte and the rename): nothing is fetched, it only takes
// its name.
TEST_F(TransferTest, AFileThatIsAlreadyCompleteIsReportedUpToDate) {
    const std::string content = make_content(4096);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    auto task = engine->create_task(hub(kPath));
    write_file(task->write_path(), content);
    own_partial(*task, content);  // the program's own partial file

    ASSERT_TRUE(run(*task));

    EXPECT_THAT(status_texts(), ElementsAre("已是最新"));
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_TRUE(task->outcome().is_complete());
    EXPECT_EQ(task->outcome().end, DownloadEnd::up_to_date);
    EXPECT_TRUE(task->outcome().is_complete());
    EXPECT_EQ(task->downloaded_size, 4096);
    EXPECT_EQ(task->total_size, 4096);
    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_FALSE(fs::exists(task->write_path()));
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=4096-") << "asked for nothing but what may follow";
    EXPECT_TRUE(sleeps.empty());
}

// One refused request and how the engine should take it; the defaults describe a status that is
// not worth asking again.
struct FailureCase {
    const char* name;
    int status;
    const char* content_range;  // nullptr: none
    const char* reason = "";
    bool may_pass = false;  // tried again with back-off, else failed at once
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ErrorStatusTest : public TransferTest, public ::testing::WithParamInterface<FailureCase> {};

// Only a status that may pass on its own is asked again; each attempt is
// reported once, and none touches the partial file beyond its mark.
TEST_P(ErrorStatusTest, FailsEveryAttemptWorthMakingAndMarksTheFile) {
    const FailureCase& c = GetParam();
    server.on(kPath, [&](const Request&) {
        Reply reply;
        reply.status = c.status;
        reply.body = "<html>nope</html>";
        if (c.content_range) reply.headers.emplace_back("Content-Range", c.content_range);
        return reply;
    });
    auto task = engine->create_task(hub(kPath));
    write_file(task->write_path(), "0123456789");
    own_partial(*task, "0123456789");  // the program's own partial file

    EXPECT_FALSE(run(*task));

    const std::string error = "错误: " + std::string(c.reason) + " (" + std::to_string(c.status) + ")";
    if (c.may_pass) {
        EXPECT_THAT(status_texts(), ElementsAre(error, error, error));
        EXPECT_THAT(sleeps, ElementsAre(2, 4));
        EXPECT_EQ(server.request_count(kPath), 3u);
    } else {
        EXPECT_THAT(status_texts(), ElementsAre(error));
        EXPECT_TRUE(sleeps.empty());
        EXPECT_EQ(server.request_count(kPath), 1u);
    }
    EXPECT_EQ(task->outcome().end, DownloadEnd::failed);
    EXPECT_EQ(read_file(task->write_path()), "0123456789") << "an error page never reaches the file";
    EXPECT_TRUE(is_read_only(task->write_path()));
    EXPECT_FALSE(fs::exists(task->filepath));
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorStatusTest,
                         ::testing::Values(FailureCase{"not_found", 404, nullptr, "服务器上没有这个文件"},
                                           FailureCase{"gone", 410, nullptr, "服务器上没有这个文件"},
                                           FailureCase{"bad_request", 400, nullptr, "服务器拒绝了请求"},
                                           FailureCase{"server_error", 500, nullptr, "服务器出错", true},
                                           FailureCase{"unavailable", 503, nullptr, "服务器出错", true},
                                           FailureCase{"request_timeout", 408, nullptr, "服务器拒绝了请求", true},
                                           FailureCase{"too_many_requests", 429, nullptr, "服务器拒绝了请求", true},
                                           FailureCase{"range_past_a_longer_file", 416, "bytes */20", "服务器拒绝了请求"},
                                           FailureCase{"range_without_total", 416, nullptr, "服务器拒绝了请求"}));

TEST_F(TransferTest, AFailureOfTheFileSystemIsReportedOncePerAttempt) {
    server.on(kPath, [&](const Request& r) { return file_reply(r, "content"); });
    auto task = engine->create_task(hub(kPath));
    fs::create_directories(task->write_path());  // a folder where the file is written
    task->set_may_resume(true);                   // so the engine reaches it

    EXPECT_FALSE(run(*task));

    const auto texts = status_texts();
    ASSERT_EQ(texts.size(), 1u) << "a folder in the way stays there: one attempt, one text";
    EXPECT_THAT(texts[0], StartsWith("错误: "));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(task->outcome().end, DownloadEnd::failed);
    EXPECT_TRUE(fs::is_directory(task->write_path()));
    EXPECT_FALSE(fs::exists(task->filepath));
}

TEST_F(TransferTest, ADroppedConnectionIsRetriedFromThePartialFile) {
    const std::string content = make_content(200000);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        // The count already includes the request being answered, so 1 means the first attempt. The
        // second gets the rest of the file without a break.
        if (server.request_count(kPath) == 1) reply.drop_after = 70000;
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    ASSERT_TRUE(run(*task));

    const auto texts = status_texts();
    ASSERT_EQ(texts.size(), 4u) << "the failed attempt is reported once";
    EXPECT_EQ(texts[0], "下载中");
    EXPECT_THAT(texts[1], StartsWith("错误: "));
    EXPECT_EQ(texts[2], "下载中");
    EXPECT_EQ(texts[3], "完成");
    EXPECT_THAT(sleeps, ElementsAre(2));
    const auto range = server.requests().at(1).header("range");
    EXPECT_THAT(range, StartsWith("bytes="));
    // Skips the six characters of "bytes=", and stoll stops at the dash, so "bytes=70000-" would
    // read as 70000. Anything above zero will do: the point is that the second attempt does not
    // start over.
    EXPECT_GT(std::stoll(range.substr(6)), 0);
    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_FALSE(task->error_message().empty()) << "the last failure's message stays after success";
}

TEST_F(TransferTest, AStallLongerThanTheTimeLimitFailsTheAttemptButNotTheDownload) {
    config.set("timeout", 1);
    const std::string content = make_content(100000);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        if (server.request_count(kPath) == 1) {
            // The first reply falls silent after 30000 bytes for 4 s, well over the 1 s limit set
            // above. The next attempt gets no such gap and can finish.
            reply.stall_after = 30000;
            reply.stall = 4s;
        }
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    ASSERT_TRUE(run(*task));
    // Had the limit not fired before the server went on after 4 s, the first
    // attempt would simply have finished without any failure.
    EXPECT_THAT(task->error_message(), HasSubstr("服务器长时间没有发送数据"));
    EXPECT_EQ(read_file(task->filepath), content);
}

// max_retries counts attempts with the first one included, so zero means that no request is sent.
// The run still returns false, but with no text and the status left at pending, not error.
TEST_F(TransferTest, MaxRetriesOfZeroMakesNoAttempt) {
    config.set("max_retries", 0);
    auto task = engine->create_task(hub(kPath));
    EXPECT_FALSE(run(*task));
    EXPECT_TRUE(status_texts().empty());
    EXPECT_EQ(task->status, TaskStatus::pending);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransferTest, FollowsARedirectToAnotherHost) {
    const std::string content = make_content(10000);
    server.on(kPath, [&](const Request&) {
        Reply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", std::string("https://") + kStorageHost + "/blobs/abc");
        return reply;
    });
    server.on("/blobs/abc", [&](const Request& r) { return file_reply(r, content); });
    auto task = engine->create_task(hub(kPath));
    ASSERT_TRUE(run(*task));
    EXPECT_EQ(read_file(task->filepath), content);
    // The name comes from the address the task was created with, not from the last hop, whose path
    // ends in abc.
    EXPECT_EQ(task->filename, "weights.bin");
}

TEST_F(TransferTest, IgnoresProxyVariablesOfTheEnvironment) {
    const std::string content = make_content(1000);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    // No proxy answers at this port, so a run that followed one of these variables would fail.
    const std::string dead = "http://127.0.0.1:" + std::to_string(unused_port());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(name, dead.c_str(), 1);
    auto task = engine->create_task(hub(kPath));
    const bool ok = run(*task);
    // The result is kept back until the variables are gone: they belong to the whole process and
    // would otherwise reach the tests that run after this one.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
    EXPECT_TRUE(ok);
}

// A fake clock that moves by `step` each time the engine reads it.
struct StepClock {
    std::chrono::steady_clock::time_point now{};
    std::chrono::milliseconds step;
    // Moves first and then returns, so the first reading is already one step past zero and two
    // readings differ by exactly the steps between them.
    std::chrono::steady_clock::time_point operator()() { return now += step; }
};

struct ReportCase {
    int step_ms;
    size_t expected_reports;  // including the one at completion
    double expected_speed;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.step_ms << "ms"; }

class ReportIntervalTest : public TransferTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportIntervalTest, ReportsAtMostEveryHalfSecondWithSpeedAndRemainingTime) {
    clock = StepClock{{}, std::chrono::milliseconds(GetParam().step_ms)};
    // The fixture's constructor has already built an engine without this clock, so it has to be
    // built again. The new engine reads its own copy of the StepClock, since copying a
    // std::function copies what it holds.
    rebuild_engine();
    const std::string content = make_content(800);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    // Built directly, not through create_task(), in order to pass the chunk size of 100 bytes as
    // the last argument.
    DownloadTask task(hub(kPath), dir.path().string(), "", 100);

    ASSERT_TRUE(run(task));

    // A wrong count ends the test here, before at(1) is read below.
    ASSERT_EQ(progress.size(), GetParam().expected_reports);
    // 100 bytes a chunk and one clock step a chunk.
    const Report& second = progress.at(1);
    EXPECT_DOUBLE_EQ(second.speed, GetParam().expected_speed);
    EXPECT_EQ(second.total, 800);
    // The remaining time is the missing bytes over the speed: with 200 of 800 bytes in at 200
    // bytes per second, 600 / 200 gives the 3 seconds checked below.
    EXPECT_DOUBLE_EQ(second.eta, (800.0 - second.downloaded) / GetParam().expected_speed);
    if (GetParam().step_ms == 500) {
        EXPECT_EQ(second.downloaded, 200);
        EXPECT_DOUBLE_EQ(second.eta, 3.0);
    }
}

// 800 bytes make eight chunks. At 500 ms a chunk each of them is due a report, and with the
// closing one that makes nine; at 250 ms every second chunk is, so four and one make five. The
// speeds are 100 bytes over 0.5 s and over 0.25 s.
INSTANTIATE_TEST_SUITE_P(Steps, ReportIntervalTest,
                         ::testing::Values(ReportCase{500, 9, 200.0}, ReportCase{250, 5, 400.0}));

// The server sends slowly so a test can act mid-transfer.
Reply slow_reply(const Request& r, const std::string& content) {
    Reply reply = file_reply(r, content);
    // At 4096 bytes every 20 ms, 150000 bytes take about 0.7 s and 300000 about 1.5 s, while the
    // 20000 the tests wait for are there after about 0.1 s.
    reply.piece = 4096;
    reply.piece_delay = 20ms;
    return reply;
}

// A pause ends the run: the prefix is on disk, the file closed, and a new
// run continues from exactly there.
TEST_F(TransferTest, APauseEndsTheRunAndANewRunContinuesFromTheFile) {
    const std::string content = make_content(150000);
    server.on(kPath, [&](const Request& r) { return slow_reply(r, content); });
    auto task = engine->create_task(hub(kPath));

    auto result = std::async(std::launch::async, [&] { return run(*task); });
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 20000; }));
    task->pause();
    EXPECT_FALSE(result.get());
    EXPECT_EQ(task->outcome().end, DownloadEnd::paused);
    EXPECT_EQ(task->outcome().end, DownloadEnd::paused);
    const std::int64_t counted = task->downloaded_size;
    EXPECT_EQ(read_file(task->write_path()), content.substr(0, counted)) << "every counted byte, nothing more";
    EXPECT_TRUE(is_read_only(task->write_path()));
    EXPECT_FALSE(fs::exists(task->filepath)) << "a partial file never stands under the name";

    task->resume();
    ASSERT_TRUE(run(*task));
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "已暂停", "下载中", "完成"));
    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_FALSE(is_read_only(task->filepath));
    EXPECT_FALSE(fs::exists(task->write_path()));
    ASSERT_EQ(server.request_count(kPath), 2u);
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(counted) + "-");
}

TEST_F(TransferTest, StopWhilePausedEndsAtTheNextChunk) {
    const std::string content = make_content(300000);
    server.on(kPath, [&](const Request& r) { return slow_reply(r, content); });
    auto task = engine->create_task(hub(kPath));

    auto result = std::async(std::launch::async, [&] { return run(*task); });
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 20000; }));
    task->pause();
    task->stop();

    EXPECT_FALSE(result.get());
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "已停止"));
    EXPECT_EQ(task->outcome().end, DownloadEnd::stopped);
    EXPECT_TRUE(is_read_only(task->write_path()));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(task->write_path())), task->downloaded_size.load());
    EXPECT_EQ(read_file(task->write_path()), content.substr(0, task->downloaded_size));
    EXPECT_FALSE(fs::exists(task->filepath));
}


// A run waiting to try again after a broken connection ends as soon as it
// is paused: nothing more is fetched, and 继续 starts the next run from the
// file. (Without the pause it would try again by itself.)
TEST_F(TransferTest, APauseDuringBackOffEndsTheRunAndTheNextRunFinishes) {
    const std::string content = make_content(200000);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        if (server.request_count(kPath) == 1) reply.drop_after = 50000;
        return reply;
    });
    // The fixture's engine records its sleeps and returns at once, so it would go straight into
    // the second attempt and leave no back-off to pause. These options leave sleep unset.
    EngineOptions options;
    options.transfer = server.transfer_options();
    QuorlinDownloader resting_engine(config, options);  // its back-off really waits
    auto task = resting_engine.create_task(hub(kPath));

    // Atomic because the download's thread sets it while the test's thread polls it.
    std::atomic<bool> failed_once{false};
    auto first = std::async(std::launch::async, [&] {
        return resting_engine.download(*task, {}, [&](DownloadTask& t, RunStage stage) {
            // A failed attempt is announced as ended although the run itself goes on to try again,
            // so this flag tells that the wait before the next attempt is near or has begun.
            if (stage == RunStage::ended && t.outcome().end == DownloadEnd::failed) failed_once = true;
        });
    });
    ASSERT_TRUE(wait_for([&] { return failed_once.load(); }));
    task->pause();
    EXPECT_FALSE(first.get());
    // The outcome was failed when the callback saw it; the pause during the wait replaces it, so
    // the run counts as paused and not as broken.
    EXPECT_EQ(task->outcome().end, DownloadEnd::paused);
    EXPECT_EQ(server.request_count(kPath), 1u);
    // The server sent exactly 50000 bytes before it dropped the connection, and none of them may
    // be lost.
    EXPECT_EQ(read_file(task->write_path()), content.substr(0, 50000));
    EXPECT_FALSE(fs::exists(task->filepath));

    task->resume();
    EXPECT_TRUE(resting_engine.download(*task, {}, {}));
    EXPECT_EQ(server.request_count(kPath), 2u);
    EXPECT_EQ(read_file(task->filepath), content);
}

TEST_F(TransferTest, ResolveOnlyResolvesThroughTheProxyAndDownloadsDirectly) {
    // Held by pointer so that the status callback can destroy it in the middle of the run.
    auto proxy = std::make_unique<SocksProxy>();
    const std::string content = make_content(20000);
    const std::string storage_url = std::string("https://") + kStorageHost + "/files/w.bin";
    server.on(kPath, [&](const Request&) {
        Reply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", storage_url);
        return reply;
    });
    server.on("/files/w.bin", [&](const Request& r) { return file_reply(r, content); });
    config.set_use_proxy(true);
    config.set_proxy_mode("resolve_only");
    config.set_socks_proxy(proxy->address());
    auto task = engine->create_task(hub("/org/model/blob/main/weights.bin"));

    testing::internal::CaptureStdout();
    // The proxy goes away once the address is known: the file must come directly.
    const bool ok = engine->download(*task, {}, [&](DownloadTask& status_task, RunStage status_stage) {
            const std::string text = stage_text(status_task, status_stage);
        statuses.push_back(text);
        if (text == "地址解析完成") proxy.reset();
    });
    const std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(ok);
    EXPECT_THAT(status_texts(), ElementsAre("解析下载地址...", "地址解析完成", "下载中", "完成"));
    EXPECT_EQ(task->url(), storage_url);
    // The printed address is the /resolve/ form although the task was created from the /blob/
    // page: the rewriting comes before the resolving.
    EXPECT_THAT(printed, HasSubstr("URL已解析: " + hub(kPath) + " -> " + storage_url));
    EXPECT_EQ(read_file(task->filepath), content);
    const auto requests = server.requests();
    // The first request is the one that resolves and the last one fetches the file, so the two
    // differ in their user agent.
    EXPECT_EQ(requests.at(0).header("user-agent"), "") << "the resolving request carries no header of ours";
    EXPECT_EQ(requests.back().header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.0");
}

TEST_F(TransferTest, ResolveOnlyWithTheProxyDownTriesThreeTimesAndFallsBackToTheTypedAddress) {
    config.set_use_proxy(true);
    config.set_proxy_mode("resolve_only");
    config.set_socks_proxy("127.0.0.1:" + std::to_string(unused_port()));
    const std::string content = make_content(1000);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    // A restored task: its address was resolved in an earlier run, and the
    // typed address comes back as original_url.
    DownloadTask& restored = *engine->create_task(std::string("https://") + kStorageHost + "/stale", "", "weights.bin");

    testing::internal::CaptureStdout();
    const bool ok = run(restored, hub(kPath));
    const std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(ok);
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_THAT(printed, HasSubstr("解析真实URL失败 (尝试 " + std::to_string(attempt) + "/3): "));
    // Three tries make two waits. Both are 2 s: the wait between tries to resolve does not grow as
    // the one between transfer attempts does.
    EXPECT_THAT(sleeps, ElementsAre(2, 2));
    EXPECT_THAT(printed, HasSubstr(std::string("使用原始URL重新解析: https://") + kStorageHost + "/stale -> " + hub(kPath)));
    // 地址解析完成 is missing since no try succeeded. The download still works with the proxy down,
    // because this mode uses the proxy for resolving and fetches the file directly.
    EXPECT_THAT(status_texts(), ElementsAre("解析下载地址...", "下载中", "完成"));
    EXPECT_EQ(restored.url(), hub(kPath));
    EXPECT_EQ(read_file(restored.filepath), content);
}

// A pause while the look-up waits to try again ends the look-up there: no
// further tries, and the run ends paused.
TEST_F(TransferTest, APauseDuringTheWaitBetweenLookUpTriesEndsTheLookUp) {
    config.set_use_proxy(true);
    config.set_proxy_mode("resolve_only");
    config.set_socks_proxy("127.0.0.1:" + std::to_string(unused_port()));
    server.on(kPath, [](const Request& r) { return file_reply(r, make_content(1000)); });
    auto task = engine->create_task(hub(kPath));
    EngineOptions options;
    options.transfer = server.transfer_options();
    options.sleep = [&](std::chrono::seconds) { task->pause(); };
    engine = std::make_unique<QuorlinDownloader>(config, options);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(run(*task));
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_THAT(printed, HasSubstr("(尝试 1/3)"));
    EXPECT_THAT(printed, Not(HasSubstr("(尝试 2/3)")));
    EXPECT_EQ(task->outcome().end, DownloadEnd::paused);
}

TEST_F(TransferTest, GlobalProxyModeCarriesTheTransfer) {
    SocksProxy proxy;
    const std::string content = make_content(30000);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    // No proxy mode is set here, unlike in the tests above, so the setting's default has to be the
    // one that sends the transfer through the proxy.
    config.set_use_proxy(true);
    config.set_socks_proxy(proxy.address());
    auto task = engine->create_task(hub(kPath));
    ASSERT_TRUE(run(*task));
    EXPECT_EQ(read_file(task->filepath), content);

    // The first download would also pass over a direct connection. Pointing the same setting at a
    // dead port tells the two apart: if the engine went round the proxy, the second download would
    // succeed.
    config.set_socks_proxy("127.0.0.1:" + std::to_string(unused_port()));
    // A folder of its own keeps the finished file of the first download out of this one.
    auto second = engine->create_task(hub(kPath), dir.file("again"));
    EXPECT_FALSE(run(*second)) << "with the proxy gone the transfer cannot go direct";
}

}  // namespace

struct RetryAfterCase {
    const char* name;
    int status;
    const char* retry_after;  // nullptr: the header is not sent
    // Expected waits in seconds, one for each of the two refused requests.
    std::vector<int> sleeps;
};

class RetryAfterTest : public TransferTest, public ::testing::WithParamInterface<RetryAfterCase> {};

// A busy server that says when to come back is asked again then, not after
// the engine's own back-off; one that asks for an hour gets the cap.
TEST_P(RetryAfterTest, TheServersWaitReplacesTheBackOff) {
    const RetryAfterCase& c = GetParam();
    const std::string content = make_content(5000);
    server.on(kPath, [&](const Request& r) {
        // Two requests are refused and the third, with the count then at 3, gets the file. That
        // leaves exactly two waits to compare.
        if (server.request_count(kPath) > 2) return file_reply(r, content);
        Reply reply;
        reply.status = c.status;
        if (c.retry_after) reply.headers.emplace_back("Retry-After", c.retry_after);
        reply.body = "busy";
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    ASSERT_TRUE(run(*task));

    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(read_file(task->filepath), content);
}

// The 7 s are used for both waits as they are, while 3600 is cut to 30. Without the header the
// engine's own growing back-off of 2 and 4 shows.
INSTANTIATE_TEST_SUITE_P(Cases, RetryAfterTest,
                         ::testing::Values(RetryAfterCase{"unavailable_for_7_s", 503, "7", {7, 7}},
                                           RetryAfterCase{"too_many_for_an_hour", 429, "3600", {30, 30}},
                                           RetryAfterCase{"no_word_from_the_server", 503, nullptr, {2, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });
