// Servers whose answers must not reach the file: no file at all, the wrong
// bytes for a resumed file, or a body that ends short again and again.
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>

#include "downloader/transfer_fixture.h"
#include "support/loopback.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";
const std::string kPartial = "0123456789";

struct NoFileCase {
    const char* name;
    std::function<Reply()> reply;
    const char* message;  // part of the failure's message
};

void PrintTo(const NoFileCase& c, std::ostream* os) { *os << c.name; }

Reply with(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Reply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.body = std::move(body);
    return reply;
}

class NoFileTest : public TransferTest, public ::testing::WithParamInterface<NoFileCase> {};

// Every such answer fails like an error status that would fail again (at
// once, reported once, with the read-only mark) and leaves the partial file
// as it was.
TEST_P(NoFileTest, FailsEveryAttemptAndLeavesThePartialFileAlone) {
    const NoFileCase& c = GetParam();
    server.on(kPath, [&](const Request&) { return c.reply(); });
    auto task = engine->create_task(hub(kPath));
    write_file(task->write_path(), kPartial);
    own_partial(*task, kPartial);  // the program's own partial file

    EXPECT_FALSE(run(*task));

    const auto texts = status_texts();
    ASSERT_THAT(texts, SizeIs(1));
    EXPECT_THAT(texts[0], StartsWith("错误: "));
    EXPECT_THAT(texts[0], HasSubstr(c.message));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(task->outcome().end, DownloadEnd::failed);
    EXPECT_EQ(server.request_count(kPath), 1u);
    EXPECT_EQ(read_file(task->write_path()), kPartial);
    EXPECT_EQ(task->downloaded_size, static_cast<std::int64_t>(kPartial.size())) << "nothing of it was counted";
    EXPECT_TRUE(is_read_only(task->write_path()));
    EXPECT_FALSE(fs::exists(task->filepath));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NoFileTest,
    ::testing::Values(
        NoFileCase{"redirect_with_empty_location_and_a_body",
                   [] { return with(302, {{"Location", ""}}, "<html>moved</html>"); }, "302"},
        NoFileCase{"redirect_with_empty_location", [] { return with(302, {{"Location", " "}}, ""); }, "302"},
        NoFileCase{"redirect_without_location", [] { return with(301, {}, "<html>moved</html>"); }, "301"},
        NoFileCase{"not_modified",
                   [] {
                       Reply reply = with(304, {}, "");
                       reply.send_length = false;
                       return reply;
                   },
                   "304"},
        NoFileCase{"no_content", [] { return with(204, {}, ""); }, "204"},
        NoFileCase{"redirect_to_ftp",
                   [] {
                       const std::string ftp = "ftp://127.0.0.1:" + std::to_string(unused_port()) + "/weights.bin";
                       return with(302, {{"Location", ftp}}, "");
                   },
                   "只支持 http 和 https"}));

TEST_F(TransferTest, AFileAddressFailsWithoutReadingTheFile) {
    // create_task refuses such an address; a task made another way must
    // still never read a local file as a download.
    const std::string source = dir.file("secret.txt");
    write_file(source, "not for download");
    DownloadTask task("file://" + source, dir.file("out"), "copy.txt");
    fs::create_directories(dir.file("out"));

    EXPECT_FALSE(run(task));

    EXPECT_EQ(task.outcome().failure, DownloadFailure::bad_address);
    EXPECT_THAT(task.outcome().detail, HasSubstr("file"));
    EXPECT_FALSE(fs::exists(task.filepath));
}

// A resumed file of 100,000 bytes of a 262,267-byte source; the server's 206
// must carry exactly the bytes from 100,000 on.
constexpr size_t kSourceSize = 262267;
constexpr size_t kOnDisk = 100000;

std::string range_of(size_t first, size_t last, const std::string& total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total;
}

// 206 with bytes first..last of `content` and the given Content-Range total.
Reply partial(const std::string& content, size_t first, size_t last, const std::string& total) {
    Reply reply;
    reply.status = 206;
    reply.body = content.substr(first, last - first + 1);
    reply.headers.emplace_back("Content-Range", range_of(first, last, total));
    return reply;
}

struct RangeCase {
    const char* name;
    std::function<Reply(const Request&, const std::string& content)> reply;
    std::int64_t known_total;  // what an earlier answer said; 0: nothing
    bool completes;
    size_t requests;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class WrongRangeTest : public TransferTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(WrongRangeTest, AppendsOnlyTheBytesThatFollowThePartialFile) {
    const RangeCase& c = GetParam();
    const std::string content = make_content(kSourceSize);
    server.on(kPath, [&](const Request& r) { return c.reply(r, content); });
    auto task = engine->create_task(hub(kPath));
    write_file(task->write_path(), content.substr(0, kOnDisk));
    own_partial(*task, content);  // the program's own partial file
    task->total_size = c.known_total;

    const bool ok = run(*task);

    EXPECT_EQ(ok, c.completes);
    EXPECT_EQ(server.request_count(kPath), c.requests);
    EXPECT_EQ(server.requests().at(0).header("range"), "bytes=100000-");
    if (c.completes) {
        EXPECT_EQ(read_file(task->filepath), content);
        EXPECT_FALSE(fs::exists(task->write_path()));
        EXPECT_TRUE(sleeps.empty());
    } else {
        EXPECT_EQ(read_file(task->write_path()), content.substr(0, kOnDisk)) << "the partial file stays as it was";
        EXPECT_FALSE(fs::exists(task->filepath));
        EXPECT_EQ(task->downloaded_size, static_cast<std::int64_t>(kOnDisk));
        // A wrong range is not asked for again; an answer cut short is.
        EXPECT_THAT(sleeps, SizeIs(c.requests - 1));
        EXPECT_THAT(status_texts(), SizeIs(c.requests)) << "each attempt reported once";
    }
}

const std::string kTotal = std::to_string(kSourceSize);

INSTANTIATE_TEST_SUITE_P(
    Answers, WrongRangeTest,
    ::testing::Values(
        RangeCase{"starts_before", [](const Request&, const std::string& s) { return partial(s, 50000, kSourceSize - 1, kTotal); },
                  0, false, 1},
        RangeCase{"starts_after", [](const Request&, const std::string& s) { return partial(s, 150000, kSourceSize - 1, kTotal); },
                  0, false, 1},
        RangeCase{"starts_at_zero_and_is_not_the_whole_file",
                  [](const Request&, const std::string& s) { return partial(s, 0, kOnDisk - 1, kTotal); }, 0, false, 1},
        // A total other than the known one is another version of the file,
        // fetched from zero: see trust_test.cpp.
        RangeCase{"length_other_than_range",
                  [](const Request&, const std::string& s) {
                      Reply reply = partial(s, kOnDisk, kSourceSize - 1, kTotal);
                      reply.body.resize(1000);
                      return reply;
                  },
                  0, false, 1},
        RangeCase{"without_content_range",
                  [](const Request&, const std::string& s) {
                      Reply reply = partial(s, kOnDisk, kSourceSize - 1, kTotal);
                      reply.headers.clear();
                      return reply;
                  },
                  0, false, 1},
        // The whole file from byte 0 is a fresh start, as a 200 would be.
        RangeCase{"whole_file_from_zero",
                  [](const Request&, const std::string& s) { return partial(s, 0, kSourceSize - 1, kTotal); }, kSourceSize,
                  true, 1},
        // A server that hands out at most 60,000 bytes per answer: each
        // answer goes on from the last, and the file completes at its total.
        RangeCase{"shorter_than_asked_each_time",
                  [](const Request& r, const std::string& s) {
                      const size_t first = std::stoull(r.header("range").substr(6));
                      return partial(s, first, std::min(first + 60000, kSourceSize) - 1, kTotal);
                  },
                  0, true, 3},
        RangeCase{"total_not_given",
                  [](const Request&, const std::string& s) { return partial(s, kOnDisk, kSourceSize - 1, "*"); }, 0,
                  true, 1}));

struct ShortCase {
    const char* name;
    std::function<Reply(const Request&, const std::string& content)> reply;
    size_t on_disk;
    bool completes;
    size_t requests;
    std::vector<int> sleeps;
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortBodyTest : public TransferTest, public ::testing::WithParamInterface<ShortCase> {};

// A body that ends cleanly before its length is retried at once only while
// the file grows; an attempt that adds nothing is a failed attempt.
TEST_P(ShortBodyTest, RetriesAtOnceOnlyWhileTheFileGrows) {
    const ShortCase& c = GetParam();
    const std::string content = make_content(kSourceSize);
    server.on(kPath, [&](const Request& r) {
        if (server.request_count(kPath) <= 20) return c.reply(r, content);
        Reply endless_loop_breaker;  // turns a loop without end into a failure
        endless_loop_breaker.status = 404;
        return endless_loop_breaker;
    });
    auto task = engine->create_task(hub(kPath));
    if (c.on_disk > 0) write_file(task->write_path(), content.substr(0, c.on_disk));
    own_partial(*task, content);  // the program's own partial file

    EXPECT_EQ(run(*task), c.completes);

    EXPECT_EQ(server.request_count(kPath), c.requests);
    EXPECT_EQ(sleeps, c.sleeps);
    // Finished, the file has its name; else every counted byte is in the partial file.
    const std::string left = c.completes ? task->filepath : task->write_path();
    if (c.completes) {
        EXPECT_EQ(read_file(task->filepath), content);
    }
    EXPECT_FALSE(fs::exists(c.completes ? task->write_path() : task->filepath));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(left)), task->downloaded_size.load());
}

// A chunked body (which ends cleanly) under a Content-Length it never reaches.
Reply chunked(const std::string& body, size_t announced) {
    Reply reply;
    reply.body = body;
    reply.chunked = true;
    reply.length_override = std::to_string(announced);
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ShortBodyTest,
    ::testing::Values(
        // The whole file again each time, under a length 1000 bytes larger:
        // the first attempt grows the file, the next three do not (each asks
        // from 64 KiB before its end, the server names no version, and gets
        // the whole file again).
        ShortCase{"whole_file_under_a_larger_length",
                  [](const Request&, const std::string& s) { return chunked(s, s.size() + 1000); }, 0, false, 4, {2, 4}},
        ShortCase{"empty_body_under_a_range",
                  [](const Request&, const std::string& s) {
                      Reply reply = chunked("", s.size() - kOnDisk);
                      reply.status = 206;
                      reply.headers.emplace_back("Content-Range", range_of(kOnDisk, s.size() - 1, kTotal));
                      return reply;
                  },
                  kOnDisk, false, 3, {2, 4}},
        // 70,000 bytes per answer, each ending cleanly: every attempt adds
        // bytes, so none is counted and none waits.
        ShortCase{"growing_each_time",
                  [](const Request& r, const std::string& s) {
                      const std::string range = r.header("range");
                      const size_t first = range.empty() ? 0 : std::stoull(range.substr(6));
                      Reply reply = chunked(s.substr(first, 70000), s.size() - first);
                      reply.headers.emplace_back("ETag", etag_of(s));  // so each attempt may resume
                      if (first > 0) {
                          reply.status = 206;
                          reply.headers.emplace_back("Content-Range", range_of(first, s.size() - 1, kTotal));
                      }
                      return reply;
                  },
                  0, true, 4, {}}));

}  // namespace
