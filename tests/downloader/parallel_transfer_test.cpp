#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <sstream>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

#include "common/console.h"
#include "downloader/file_marks.h"
#include "downloader/transfer_fixture.h"
#include "support/wait_for.h"
#include "support/digests.h"
#include "support/socks_proxy.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";
constexpr size_t kSize = 1 << 20;

bool is_prefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Small sizes so a 1 MiB file is cut into 32 pieces over 4 connections and
// the reorder buffer fills up for real.
ParallelTuning small_tuning() {
    ParallelTuning tuning;
    tuning.min_bytes = 64 << 10;
    tuning.buffer_cap = 128 << 10;
    tuning.min_steal = 16 << 10;
    tuning.probe = 0ms;  // split at the first bytes, however fast they come
    return tuning;
}

class ParallelTest : public TransferTest {
protected:
    ParallelTest() : content(std::make_shared<const std::string>(make_content(kSize))) {
        tuning = small_tuning();
        config.set("connections", 4);
        rebuild_engine();
    }
    // Requests a failed attempt left behind may reach a handler after the
    // test body: the handlers use only members, which live until here.
    ~ParallelTest() override { server.stop(); }

    Reply paced(const Request& r) {
        Reply reply = file_reply(r, content);
        reply.piece = 4096;
        reply.piece_delay = 2ms;
        return reply;
    }

    std::vector<std::string> ranges_asked() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.header("range"));
        return out;
    }

    size_t closed_ranges_since(size_t first_request) const {
        const auto ranges = ranges_asked();
        size_t n = 0;
        for (size_t i = first_request; i < ranges.size(); ++i) n += ranges[i].size() > 6 && ranges[i].back() != '-';
        return n;
    }

    // The hub redirects each request to "/blobs/w" on the storage host under
    // a signature of its own, as a CDN signs its addresses.
    void hub_signs_addresses() {
        server.on(kPath, [this](const Request&) {
            Reply reply;
            reply.status = 302;
            reply.headers.emplace_back("Location", std::string("https://") + kStorageHost + "/blobs/w?sig=" +
                                                       std::to_string(++hub_requests));
            return reply;
        });
    }

    // The file, paced; `spoil` may change the answer to the nth closed range.
    void spoil_closed_ranges(std::function<void(Reply&, size_t n)> spoil) {
        server.on(kPath, [this, spoil](const Request& r) {
            Reply reply = paced(r);
            const std::string range = r.header("range");
            if (range.size() > 6 && range.back() != '-') spoil(reply, ++range_requests);
            return reply;
        });
    }

    static Reply expired() {
        Reply reply;
        reply.status = 403;
        reply.body = "expired";
        return reply;
    }

    size_t closed_ranges() const {
        size_t n = 0;
        for (const auto& range : ranges_asked()) n += range.size() > 6 && range.back() != '-';
        return n;
    }

    std::shared_ptr<const std::string> content;
    std::atomic<bool> stalled{false};
    std::atomic<int> hub_requests{0};
    std::atomic<int> range_requests{0};
    std::string storage_url = std::string("https://") + kStorageHost + "/files/w.bin";
};

TEST_F(ParallelTest, TheFileIsAPrefixOfTheSourceAtEveryReportAndEqualsItAtTheEnd) {
    // Half a second passes at every look at the clock: a report after every piece.
    clock = [now = std::chrono::steady_clock::time_point{}]() mutable { return now += 500ms; };
    rebuild_engine();
    server.on(kPath, [&](const Request& r) { return paced(r); });
    auto task = engine->create_task(hub(kPath));
    std::vector<std::string> not_prefix;
    size_t reports = 0;

    const bool ok = engine->download(
        *task,
        [&](DownloadTask& t) {
            ++reports;
            // The bytes are in the partial file until the last report, which
            // may come after the rename.
            const std::string on_disk = read_file(fs::exists(t.write_path()) ? t.write_path() : t.filepath);
            if (!is_prefix(on_disk, *content)) not_prefix.push_back(std::to_string(on_disk.size()));
            EXPECT_LE(static_cast<std::int64_t>(on_disk.size()), t.downloaded_size.load());
        },
        [&](DownloadTask& status_task, RunStage status_stage) {
            const std::string text = stage_text(status_task, status_stage); statuses.push_back(text); });

    ASSERT_TRUE(ok);
    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_TRUE(not_prefix.empty()) << "file sizes that were no prefix: " << testing::PrintToString(not_prefix);
    EXPECT_GE(reports, 20u);
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
    EXPECT_EQ(task->downloaded_size, static_cast<std::int64_t>(kSize));
    EXPECT_GE(closed_ranges(), 8u) << "the file came in ranges";
}

TEST_F(ParallelTest, OneConnectionKeepsTheSingleStream) {
    config.set("connections", 1);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    auto task = engine->create_task(hub(kPath));
    ASSERT_TRUE(run(*task));
    EXPECT_THAT(ranges_asked(), ElementsAre(""));
    EXPECT_EQ(read_file(task->filepath), *content);
}

struct FirstStreamCase {
    const char* name;
    std::chrono::milliseconds clock_step;  // at every look at the clock
    bool splits;
};

void PrintTo(const FirstStreamCase& c, std::ostream* os) { *os << c.name; }

class FirstStreamTest : public ParallelTest, public ::testing::WithParamInterface<FirstStreamCase> {};

// The clock makes the first stream look fast (kilobytes a millisecond) or
// slow (kilobytes a second); only the slow one is split.
TEST_P(FirstStreamTest, IsSplitOnlyWhenItIsSlow) {
    tuning.probe = 100ms;
    tuning.fast_stream = 64 << 10;
    clock = [step = GetParam().clock_step, now = std::chrono::steady_clock::time_point{}]() mutable {
        return now += step;
    };
    rebuild_engine();
    server.on(kPath, [&](const Request& r) { return paced(r); });
    auto task = engine->create_task(hub(kPath));

    ASSERT_TRUE(run(*task));

    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
    if (GetParam().splits) {
        EXPECT_EQ(ranges_asked().front(), "") << "the first stream asks for the whole file";
        EXPECT_GE(closed_ranges(), 8u);
    } else {
        EXPECT_THAT(ranges_asked(), ElementsAre(""));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstStreamTest,
                         ::testing::Values(FirstStreamCase{"fast_stays_one_stream", 1ms, false},
                                           FirstStreamCase{"slow_is_split", 1000ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file written over several connections is hashed in order like a
// single stream, from a fresh start and from a resumed prefix.
TEST_F(ParallelTest, TheStatedDigestIsCheckedOverSeveralConnections) {
    struct Case {
        const char* name;
        size_t on_disk;
        bool digest_matches;
        const char* last_text;
    };
    const Case cases[] = {
        {"fresh, right digest", 0, true, "完成 (SHA-256 已校验)"},
        {"fresh, wrong digest", 0, false, "错误: SHA-256 校验失败"},
        {"resumed, right digest", 300000, true, "完成 (SHA-256 已校验)"},
        {"resumed, wrong digest", 300000, false, "错误: SHA-256 校验失败"},
    };
    for (const Case& c : cases) {
        const std::string stated = c.digest_matches ? sha256_hex(*content) : sha256_hex("something else");
        server.on(kPath, [&, stated](const Request& r) {
            Reply reply = file_reply(r, content);
            reply.headers.emplace_back("X-Checksum-Sha256", stated);
            return reply;
        });
        rebuild_engine();
        statuses.clear();
        const size_t before = server.requests().size();
        auto task = engine->create_task(hub(kPath));
        // What the case before left: its finished file, or one set aside.
        fs::remove(task->filepath);
        fs::remove(mismatch_path(task->filepath));
        if (c.on_disk > 0) write_file(task->write_path(), content->substr(0, c.on_disk));
        own_partial(*task, *content);  // the program's own partial file

        EXPECT_EQ(run(*task), c.digest_matches) << c.name;
        ASSERT_FALSE(status_texts().empty()) << c.name;
        EXPECT_THAT(status_texts().back(), StartsWith(c.last_text)) << c.name;
        EXPECT_GT(closed_ranges_since(before), 1u) << c.name << ": the file came over several connections";
        EXPECT_EQ(task->actual_sha256(), sha256_hex(*content)) << c.name;
        EXPECT_EQ(fs::exists(task->filepath), c.digest_matches) << c.name;
        EXPECT_FALSE(fs::exists(task->write_path())) << c.name;
    }
}

size_t threads_of_this_process() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// Pause ends the run: over many pauses of a download on several
// connections the file is an exact prefix each time, and nothing of a run
// (its connections' threads, its writer thread) is left behind.
// The test server serves each connection on a thread of its own, so the
// count of threads also counts the connections still open.
TEST_F(ParallelTest, ManyPausesLeaveAnExactPrefixAndNothingRunningBehind) {
    config.set("connections", 8);
    rebuild_engine();
    // Large enough for a hundred pauses of a few pieces each.
    const auto large = std::make_shared<const std::string>(make_content(8 * kSize));
    server.on(kPath, [large](const Request& r) {
        Reply reply = file_reply(r, large);
        reply.piece = 4096;
        reply.piece_delay = 2ms;
        return reply;
    });
    auto task = engine->create_task(hub(kPath));
    const size_t threads_before = threads_of_this_process();

    for (int pause = 0; pause < 100; ++pause) {
        const std::int64_t from = task->downloaded_size;
        if (pause > 0) task->resume();
        auto result = std::async(std::launch::async, [&] { return run(*task); });
        ASSERT_TRUE(wait_for([&] {
            return task->downloaded_size > from + 4000 || (task->has_outcome() && task->outcome().is_complete());
        }));
        task->pause();
        if (result.get()) break;  // it finished before the pause landed
        ASSERT_EQ(task->outcome().end, DownloadEnd::paused) << pause;
        ASSERT_FALSE(fs::exists(task->filepath)) << pause;
        const std::string on_disk = read_file(task->write_path());
        ASSERT_EQ(static_cast<std::int64_t>(on_disk.size()), task->downloaded_size.load()) << pause;
        ASSERT_TRUE(is_prefix(on_disk, *large)) << pause;
        EXPECT_TRUE(wait_for([&] { return threads_of_this_process() <= threads_before + 1; }))
            << "pause " << pause << ": " << threads_of_this_process() << " threads, " << threads_before << " before";
    }
    task->resume();
    if (!task->outcome().is_complete()) {
        ASSERT_TRUE(run(*task));
    }
    EXPECT_EQ(read_file(task->filepath), *large);
}

TEST_F(ParallelTest, StopLeavesAReadOnlyPrefixThatTheNextRunFinishes) {
    server.on(kPath, [&](const Request& r) { return paced(r); });
    auto task = engine->create_task(hub(kPath));

    auto result = std::async(std::launch::async, [&] { return run(*task); });
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > 100000; }));
    task->stop();

    EXPECT_FALSE(result.get());
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "已停止"));
    EXPECT_TRUE(is_read_only(task->write_path()));
    EXPECT_FALSE(fs::exists(task->filepath));
    const std::string on_disk = read_file(task->write_path());
    EXPECT_EQ(static_cast<std::int64_t>(on_disk.size()), task->downloaded_size.load());
    EXPECT_TRUE(is_prefix(on_disk, *content));

    auto again = engine->create_task(hub(kPath));
    own_partial(*again, *content);  // as its records would say
    ASSERT_TRUE(run(*again));
    EXPECT_EQ(read_file(again->filepath), *content);
}

// The download of AKillAtARandomMoment..., in a process of its own; skipped
// when the test binary is run as usual.
TEST(ChildProcess, DownloadsTheFileItsEnvironmentNames) {
    const char* child_job = std::getenv("QUORLIN_TEST_CHILD_DOWNLOAD");
    if (!child_job) GTEST_SKIP() << "run only as the child of a kill test";
    std::istringstream lines(child_job);
    std::string config_path;
    std::string url;
    std::getline(lines, config_path);
    std::getline(lines, url);
    EngineOptions options;
    for (std::string entry; std::getline(lines, entry);) options.transfer.connect_to.push_back(entry);
    options.transfer.ca_file = test_ca_file();
    options.parallel = small_tuning();
    ConfigManager config(config_path);
    QuorlinDownloader engine(config, options);
    auto task = engine.create_task(url);
    engine.download(*task);
}

// The engine runs in a child process that is killed with SIGKILL at a random
// moment; whatever it left must be a prefix the next run completes.
TEST_F(ParallelTest, AKillAtARandomMomentLeavesAPrefixTheNextRunCompletes) {
    server.on(kPath, [&](const Request& r) {
        Reply reply = paced(r);
        reply.piece_delay = 5ms;
        return reply;
    });
    // The child writes the partial file; the name is taken only at the end.
    const std::string part = engine->create_task(hub(kPath))->write_path();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    const auto kill_after = static_cast<std::uintmax_t>(std::uniform_int_distribution<size_t>(1, kSize - 300000)(random));
    SCOPED_TRACE("kill once the file holds " + std::to_string(kill_after) + " bytes");

    // A process of its own rather than a fork: a fork would copy this
    // process while the server's threads hold their locks.
    std::string child_job = dir.file("config.json") + "\n" + hub(kPath);
    for (const auto& entry : server.transfer_options().connect_to) child_job += "\n" + entry;
    std::vector<std::string> env_text{"QUORLIN_TEST_CHILD_DOWNLOAD=" + child_job};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ChildProcess.DownloadsTheFileItsEnvironmentNames";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
    const bool reached = wait_for([&] {
        std::error_code error;
        const auto size = fs::file_size(part, error);
        return !error && size >= kill_after;
    });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";

    const std::string left = read_file(part);
    EXPECT_TRUE(is_prefix(left, *content)) << left.size() << " bytes left";
    auto task = engine->create_task(hub(kPath));
    EXPECT_FALSE(fs::exists(task->filepath)) << "a killed run leaves nothing under the name";
    own_partial(*task, *content);  // as its records would say
    ASSERT_TRUE(run(*task));
    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_THAT(ranges_asked(), Contains("bytes=" + std::to_string(left.size()) + "-"))
        << "the next run resumes from the prefix";
}

// The range at the head of the file stalls far longer than the rest of the
// download takes; its remainder is asked for again and the download ends.
TEST_F(ParallelTest, AStalledHeadRangeIsFetchedAgainElsewhere) {
    config.set("timeout", 600);  // the idle limit must not be what ends the stall
    server.on(kPath, [&](const Request& r) {
        Reply reply = paced(r);
        const std::string range = r.header("range");
        // The first range asked for is the head: it starts where the single
        // stream handed over.
        if (range.size() > 6 && range.back() != '-' && !stalled.exchange(true)) {
            reply.stall_after = 8192;
            reply.stall = 10min;
        }
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    auto result = std::async(std::launch::async, [&] { return run(*task); });
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the download waited for the stalled range";
    ASSERT_TRUE(result.get());
    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_TRUE(stalled);
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
}

// Every fourth connection the server accepts is ten times slower than the
// others, as a CDN's edge can be for one route: a range on it is cut back to
// what it brings while the others fetch a piece, another connection asks for
// the rest, and a connection found slow carries no second request.
TEST_F(ParallelTest, ASlowConnectionKeepsOnlyItsShareAndIsNotUsedAgain) {
    tuning.buffer_cap = 512 << 10;
    tuning.judge_after = 50ms;
    rebuild_engine();
    server.set_keep_alive(true);
    server.on(kPath, [&](const Request& r) {
        Reply reply = paced(r);
        if (r.connection % 4 == 0) reply.piece_delay = 20ms;
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    ASSERT_TRUE(run(*task));
    EXPECT_EQ(read_file(task->filepath), *content);

    struct Asked {
        size_t connection;
        std::int64_t first, last;
    };
    std::vector<Asked> closed;
    std::map<size_t, int> requests_on;
    for (const auto& r : server.requests()) {
        ++requests_on[r.connection];
        const std::string range = r.header("range");
        if (range.size() <= 6 || range.back() == '-') continue;
        const auto dash = range.find('-');
        closed.push_back({r.connection, std::stoll(range.substr(6)), std::stoll(range.substr(dash + 1))});
    }
    size_t slow = 0, shared = 0;
    for (const Asked& a : closed) {
        if (a.connection % 4 != 0) continue;
        ++slow;
        EXPECT_EQ(requests_on[a.connection], 1) << "connection " << a.connection;
        shared += std::any_of(closed.begin(), closed.end(), [&](const Asked& b) {
            return b.connection % 4 != 0 && b.first > a.first && b.first <= a.last;
        });
    }
    ASSERT_GE(slow, 1u);
    EXPECT_GE(shared, 1u) << "the rest of a slow connection's range went to a faster one";
}

// The budget for all buffers is less than one block of a buffer: one
// download at a time holds bytes ahead of its file, the other's connections
// wait meanwhile. Both must finish.
TEST_F(ParallelTest, TwoDownloadsShareASmallBudgetForBufferedBytesAndBothFinish) {
    tuning.all_buffers_cap = 48 << 10;
    rebuild_engine();
    const std::string other_path = "/org/model/resolve/main/other.bin";
    server.on(kPath, [&](const Request& r) { return paced(r); });
    server.on(other_path, [&](const Request& r) { return paced(r); });
    auto first = engine->create_task(hub(kPath));
    auto second = engine->create_task(hub(other_path));

    auto first_done = std::async(std::launch::async, [&] { return run(*first); });
    auto second_done = std::async(std::launch::async, [&] { return run(*second); });
    ASSERT_EQ(first_done.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(second_done.wait_for(60s), std::future_status::ready);

    EXPECT_TRUE(first_done.get());
    EXPECT_TRUE(second_done.get());
    EXPECT_EQ(read_file(first->filepath), *content);
    EXPECT_EQ(read_file(second->filepath), *content);
    EXPECT_GE(closed_ranges(), 16u) << "both came over several connections";
}

struct FallbackCase {
    const char* name;
    // Spoils the answer to the n-th range request (counting from 1).
    std::function<void(Reply&, size_t n)> spoil;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class FallbackTest : public ParallelTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, ContinuesOnOneStreamFromThePrefix) {
    spoil_closed_ranges(GetParam().spoil);
    auto task = engine->create_task(hub(kPath));
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    quorlin::set_line_sink([&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });

    const bool completed = run(*task);
    quorlin::set_line_sink({});
    ASSERT_TRUE(completed);

    EXPECT_EQ(read_file(task->filepath), *content);
    // With several downloads at once, the line must say which file it is.
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("改用单连接下载: " + task->filename + ": ")));
    const auto texts = status_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "完成");
    EXPECT_THAT(texts, ::testing::Each(::testing::AnyOf("下载中", "完成")));
    EXPECT_TRUE(sleeps.empty()) << "falling back costs no attempt";
    const auto last = ranges_asked().back();
    EXPECT_TRUE(last.empty() || last.back() == '-') << "the end came over one stream: " << last;
}

Reply whole_file(Reply reply) {
    reply.status = 200;
    reply.headers.clear();
    reply.source_offset = 0;
    reply.source_end = SIZE_MAX;
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTest,
    ::testing::Values(
        FallbackCase{"range_ignored", [](Reply& reply, size_t) { reply = whole_file(reply); }},
        FallbackCase{"ranges_stop_midway", [](Reply& reply, size_t n) { if (n >= 10) reply = whole_file(reply); }},
        FallbackCase{"wrong_content_range_on_one_range",
                     [](Reply& reply, size_t n) {
                         if (n != 6) return;
                         reply.headers.clear();
                         reply.headers.emplace_back("Content-Range", "bytes 1-32768/" + std::to_string(kSize));
                     }},
        FallbackCase{"wrong_total_on_one_range", [](Reply& reply, size_t n) {
                         if (n != 3) return;
                         const std::string value = reply.headers.at(0).second;
                         reply.headers.clear();
                         reply.headers.emplace_back("Content-Range",
                                                            value.substr(0, value.find('/') + 1) + std::to_string(kSize + 1));
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// The hub redirects to a signed storage address; one range to it is refused
// as expired, and the hub gives a fresh one.
TEST_F(ParallelTest, AnExpiredAddressIsResolvedAgainOnce) {
    hub_signs_addresses();
    server.on("/blobs/w", [&](const Request& r) {
        Reply reply = paced(r);
        const bool is_range = r.header("range").size() > 6 && r.header("range").back() != '-';
        if (is_range && r.target.find("sig=1") != std::string::npos && ++range_requests >= 5) {
            reply = expired();
        }
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    testing::internal::CaptureStdout();
    const bool ok = run(*task);
    const std::string printed = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(ok);
    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_EQ(hub_requests, 2);
    EXPECT_THAT(printed, HasSubstr("下载地址已失效，重新解析"));
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ParallelTest, AnAddressThatStaysExpiredFailsTheAttempt) {
    std::atomic<bool> expired{false};
    server.on(kPath, [&](const Request& r) {
        Reply reply = paced(r);
        const std::string range = r.header("range");
        // Sent only after earlier ranges finished, so the transfer has begun;
        // from then on every request is refused.
        if (expired || (range.size() > 6 && range.back() != '-' && ++range_requests >= 6)) {
            expired = true;
            reply = Reply{};
            reply.status = 410;
        }
        return reply;
    });
    config.set("max_retries", 1);
    auto task = engine->create_task(hub(kPath));

    EXPECT_FALSE(run(*task));
    const std::string error = "错误: 服务器上没有这个文件 (410)";
    // A file that is gone stays gone: the attempt fails, and no other is made.
    EXPECT_THAT(status_texts(), ElementsAre("下载中", error));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(is_read_only(task->write_path()));
    EXPECT_TRUE(is_prefix(read_file(task->write_path()), *content));
    EXPECT_FALSE(fs::exists(task->filepath));
}

TEST_F(ParallelTest, EveryConnectionGoesThroughTheProxyInGlobalMode) {
    SocksProxy proxy;
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });
    config.set_use_proxy(true);
    config.set_socks_proxy(proxy.address());
    auto task = engine->create_task(hub(kPath));
    ASSERT_TRUE(run(*task));
    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_GE(closed_ranges(), 8u);
}

TEST_F(ParallelTest, ResolveOnlyModeFetchesEveryRangeDirectly) {
    auto proxy = std::make_unique<SocksProxy>();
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
    auto task = engine->create_task(hub(kPath));

    testing::internal::CaptureStdout();
    // Without the proxy, only a direct connection can fetch the ranges.
    const bool ok = engine->download(*task, {}, [&](DownloadTask& status_task, RunStage status_stage) {
            const std::string text = stage_text(status_task, status_stage);
        statuses.push_back(text);
        if (text == "地址解析完成") proxy.reset();
    });
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(ok);
    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_THAT(status_texts(), ElementsAre("解析下载地址...", "地址解析完成", "下载中", "完成"));
    EXPECT_GE(closed_ranges(), 8u);
}

}  // namespace

namespace {

struct FaultCase {
    const char* name;
    // Spoils the answer to the n-th closed range request (counting from 1).
    std::function<void(Reply&, size_t n)> spoil;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RangeFaultTest : public ParallelTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    RangeFaultTest() {
        tuning.patience = 300ms;
        rebuild_engine();
        // The idle limit must not be what ends a fault: only the book may.
        config.set("timeout", 600);
        config.set("max_retries", 1);
    }
};

// Each fault hits ranges in the middle of the file, not only the head; the
// download must end complete without failing an attempt.
TEST_P(RangeFaultTest, TheDownloadEndsEqualToTheSourceWithoutAFailedAttempt) {
    spoil_closed_ranges(GetParam().spoil);
    auto task = engine->create_task(hub(kPath));

    auto result = std::async(std::launch::async, [&] { return run(*task); });
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the download waited for the bad range";
    ASSERT_TRUE(result.get()) << task->error_message();
    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
    EXPECT_TRUE(sleeps.empty());
}

Reply service_unavailable() {
    Reply reply;
    reply.status = 503;
    reply.headers.emplace_back("Retry-After", "1");
    reply.body = "busy";
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeFaultTest,
    ::testing::Values(
        FaultCase{"one_range_drips",
                  [](Reply& reply, size_t n) {
                      if (n != 4) return;
                      reply.piece = 1;
                      reply.piece_delay = 200ms;
                  }},
        FaultCase{"one_range_goes_silent",
                  [](Reply& reply, size_t n) {
                      if (n != 4) return;
                      reply.stall_after = 4096;
                      reply.stall = 10min;
                  }},
        FaultCase{"one_range_never_answers",
                  [](Reply& reply, size_t n) {
                      if (n == 4) reply.header_delay = 10min;
                  }},
        FaultCase{"several_ranges_end_short",
                  [](Reply& reply, size_t n) {
                      if (n == 2 || n == 5 || n == 9) reply.drop_after = 3000;
                  }},
        FaultCase{"several_ranges_busy_with_retry_after",
                  [](Reply& reply, size_t n) {
                      if (n == 2 || n == 5 || n == 9) reply = service_unavailable();
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A signed storage address is good for a few ranges only; every time it
// expires the hub gives a fresh one.
TEST_F(ParallelTest, AnAddressThatExpiresAgainAndAgainIsResolvedEachTime) {
    tuning.re_resolve_gap = 0ms;
    rebuild_engine();
    std::mutex uses_mutex;
    std::map<std::string, int> uses;  // closed ranges asked per signature
    hub_signs_addresses();
    server.on("/blobs/w", [&](const Request& r) {
        Reply reply = paced(r);
        const bool is_range = r.header("range").size() > 6 && r.header("range").back() != '-';
        std::lock_guard lock(uses_mutex);
        if (is_range && ++uses[r.target] > 6) {
            reply = expired();
        }
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    testing::internal::CaptureStdout();
    const bool ok = run(*task);
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(ok) << task->error_message();
    EXPECT_EQ(read_file(task->filepath), *content);
    EXPECT_GE(hub_requests, 3) << "looked up again more than once";
    EXPECT_TRUE(sleeps.empty());
}

}  // namespace

namespace {

// Under a speed limit the bytes held ahead of the file stay within about a
// second of the limit: what a pause throws away (and the limit paid for) is
// that much at most, however many connections share the limit. Before, the
// connection at the head got its share of the limit only, the others
// filled the whole buffer ahead of it, and a pause lost most of what had
// arrived.
TEST_F(TransferTest, UnderASpeedLimitAPauseKeepsAllButASecondOfWhatArrived) {
    constexpr std::int64_t kRate = 8 << 20;
    const auto content = std::make_shared<const std::string>(make_content(40 << 20));
    server.on(kPath, [content](const Request& r) { return file_reply(r, content); });
    config.set("connections", 8);
    rebuild_engine();
    engine->set_speed_limit(kRate);
    auto task = engine->create_task(hub(kPath));

    auto result = std::async(std::launch::async, [&] { return run(*task); });
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size > (16 << 20); }, std::chrono::seconds(30)));
    const std::int64_t arrived = task->downloaded_size;
    task->pause();
    EXPECT_FALSE(result.get());
    const std::string on_disk = read_file(task->write_path());
    EXPECT_GE(static_cast<std::int64_t>(on_disk.size()), arrived - kRate);
    EXPECT_TRUE(is_prefix(on_disk, *content));
}

}  // namespace
