/*
 * Checks how a download failure travels from a thrown exception to the text a user reads and to
 * the decision to try again. The first tests call the pure functions on hand-made facts and
 * exceptions: failure_reason, failed_outcome, folder_write_problem and the helper
 * has_ascii_sentence, which keeps English out of user texts. The TransferTest cases then run the
 * engine against the fixture's server, where handlers must be registered before the task runs, and
 * read the result from the task and the recorded status texts. The last part feeds outcomes to
 * retry_verdict through a parameter table.
 */
#include "downloader/failure_reason.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <unistd.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>

#include "downloader/http/http_session.h"
#include "downloader/transfer_fixture.h"

namespace quorlin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Every kind the enum declares, from its first to its last.
std::vector<DownloadFailure> every_failure_kind() {
    std::vector<DownloadFailure> kinds;
    // The walk relies on not_found being the first enumerator, other the last, and the values
    // between them having no gaps. A kind declared after other would be left out of the tests
    // without any failure.
    for (int k = static_cast<int>(DownloadFailure::not_found); k <= static_cast<int>(DownloadFailure::other); ++k)
        kinds.push_back(static_cast<DownloadFailure>(k));
    return kinds;
}

TEST(FailureReason, EveryKindHasAShortChineseReasonWithoutAnEnglishSentence) {
    for (const DownloadFailure kind : every_failure_kind()) {
        // The pass without facts leaves host, path and status at their defaults, so a kind whose
        // sentence is built around one of them must still give a usable reason when it is missing.
        for (const bool with_facts : {false, true}) {
            FailureFacts facts;
            facts.failure = kind;
            if (with_facts) {
                facts.http_status = 503;
                facts.host = "quorlin.co";
                facts.path = "/srv/模型/model.safetensors";
                facts.proxy_reason = "代理报告目标服务器拒绝连接";
                facts.connected = true;
            }
            const std::string reason = failure_reason(facts);
            // The reason alone may not show which kind failed, so the trace adds its number.
            SCOPED_TRACE(static_cast<int>(kind));
            EXPECT_FALSE(reason.empty());
            EXPECT_FALSE(has_ascii_sentence(reason)) << reason;
            // The limit is in bytes: a Chinese character takes three in UTF-8, so 160 leaves room
            // for about 53 of them, fewer once a path or host is included.
            EXPECT_LT(reason.size(), 160u) << reason;
        }
    }
}

// The other tests lean on has_ascii_sentence, so its border is pinned here. Two words are enough
// to count as English, as in "curl_easy_init failed", while a status number, an algorithm name, a
// host, a path or a quoted header value inside Chinese text is not.
TEST(FailureReason, TheSentenceCheckTellsEnglishFromNamesAndFigures) {
    struct Case {
        const char* text;
        bool english;
    } cases[] = {
        {"Could not resolve host: garbage", true},
        {"No space left on device", true},
        {"filesystem error: status: File name too long", true},
        {"curl_easy_init failed", true},
        {"服务器上没有这个文件 (404)", false},
        {"完成 (SHA-256 已校验)", false},
        {"安全连接失败（证书无效或 TLS 握手失败）: quorlin.co", false},
        {"Content-Range 无效: 'bytes 1-2/3'", false},
        {"磁盘空间不足: /home/user/models/a.bin", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_ascii_sentence(c.text), c.english) << c.text;
}

// The message and FailureKind::connect are the same for every caller; just the failure field and
// the proxy reason vary. A timeout or TLS row can therefore pass only if failed_outcome goes by
// that field and not by the English text, which speaks of a connection.
HttpError http_failure(DownloadFailure kind, const std::string& proxy_reason = "") {
    HttpError error("Failed to connect to quorlin.co port 443 after 3 ms: Couldn't connect to server",
                    FailureKind::connect, false);
    error.failure = kind;
    error.host = "quorlin.co";
    error.proxy_reason = proxy_reason;
    return error;
}

// The path given here is the one the disk-full row expects to find in the reason. The generic
// category makes the code an errno value, so ENOSPC and its like keep their POSIX meaning.
fs::filesystem_error fs_failure(int code) {
    return fs::filesystem_error("cannot create directories", "/data/models", std::error_code(code, std::generic_category()));
}

// The boundary: whatever the engine throws becomes a kind, a Chinese reason
// for the user and the technical text for the log.
TEST(FailedOutcome, ClassifiesEveryExceptionTheEngineMeetsAndKeepsTheTechnicalTextAsDetail) {
    struct Case {
        // An exception_ptr lets one table hold HttpError, filesystem_error, system_error and
        // DownloadError side by side with their dynamic types intact; storing them by a common
        // base would slice them.
        std::exception_ptr error;
        DownloadFailure kind;
        std::string in_reason;
    };
    // Several inputs share a kind but keep their own figure: 404 and 410 are both not_found, yet
    // the reason still says (404) or (410). ENOSPC and EDQUOT both become disk_full. A 416 has no
    // kind of its own and falls to http_other.
    const Case cases[] = {
        {std::make_exception_ptr(HttpError::from_status("The requested URL returned error: 404", 404)),
         DownloadFailure::not_found, "服务器上没有这个文件 (404)"},
        {std::make_exception_ptr(HttpError::from_status("The requested URL returned error: 410", 410)),
         DownloadFailure::not_found, "(410)"},
        {std::make_exception_ptr(HttpError::from_status("The requested URL returned error: 403", 403)),
         DownloadFailure::auth, "没有访问权限 (403)"},
        {std::make_exception_ptr(HttpError::from_status("The requested URL returned error: 401", 401)),
         DownloadFailure::auth, "(401)"},
        {std::make_exception_ptr(HttpError::from_status("The requested URL returned error: 503", 503)),
         DownloadFailure::server_error, "服务器出错 (503)"},
        {std::make_exception_ptr(HttpError::from_status("The requested URL returned error: 416", 416)),
         DownloadFailure::http_other, "(416)"},
        {std::make_exception_ptr(http_failure(DownloadFailure::name_lookup)), DownloadFailure::name_lookup, "无法解析"},
        {std::make_exception_ptr(http_failure(DownloadFailure::connect)), DownloadFailure::connect, "无法连接"},
        {std::make_exception_ptr(http_failure(DownloadFailure::timeout)), DownloadFailure::timeout, "超时"},
        {std::make_exception_ptr(http_failure(DownloadFailure::tls)), DownloadFailure::tls, "TLS"},
        {std::make_exception_ptr(http_failure(DownloadFailure::proxy, "代理报告目标服务器拒绝连接")),
         DownloadFailure::proxy, "代理出错: 代理报告目标服务器拒绝连接"},
        {std::make_exception_ptr(fs_failure(ENOSPC)), DownloadFailure::disk_full, "磁盘空间不足: /data/models"},
        {std::make_exception_ptr(fs_failure(EDQUOT)), DownloadFailure::disk_full, "磁盘空间不足"},
        {std::make_exception_ptr(fs_failure(EROFS)), DownloadFailure::read_only, "只读"},
        {std::make_exception_ptr(fs_failure(EACCES)), DownloadFailure::permission, "没有写入权限"},
        {std::make_exception_ptr(fs_failure(ENAMETOOLONG)), DownloadFailure::name_too_long, "文件名太长"},
        {std::make_exception_ptr(fs_failure(EIO)), DownloadFailure::file_io, "读写文件失败"},
        {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "写入文件失败")),
         DownloadFailure::disk_full, "磁盘空间不足"},
        {std::make_exception_ptr(DownloadError(DownloadFailure::file_busy, "文件正被另一个下载任务写入: /a", "lock held")),
         DownloadFailure::file_busy, "文件正被另一个下载任务写入: /a"},
        {std::make_exception_ptr(DownloadError(DownloadFailure::other, "传输在文件结束前中断")), DownloadFailure::other,
         "传输在文件结束前中断"},
        // A text is a reason only when the engine said so by its type.
        {std::make_exception_ptr(std::runtime_error("文件比预期短")), DownloadFailure::other, "详情见日志"},
        {std::make_exception_ptr(std::runtime_error("basic_string::_M_create went wrong")), DownloadFailure::other,
         "详情见日志"},
    };
    for (const Case& c : cases) {
        const DownloadOutcome outcome = failed_outcome(c.error);
        SCOPED_TRACE(c.in_reason);
        EXPECT_EQ(outcome.end, DownloadEnd::failed);
        EXPECT_EQ(outcome.failure, c.kind);
        EXPECT_THAT(outcome.reason, HasSubstr(c.in_reason));
        EXPECT_FALSE(has_ascii_sentence(outcome.reason)) << outcome.reason;
    }
    // The English stays available for the event log.
    EXPECT_THAT(failed_outcome(std::make_exception_ptr(http_failure(DownloadFailure::connect))).detail,
                HasSubstr("Couldn't connect to server"));
    // This is the system's own wording for EROFS, which filesystem_error adds to what(). It must
    // turn up in detail although the same exception gives a Chinese reason in the table above.
    EXPECT_THAT(failed_outcome(std::make_exception_ptr(fs_failure(EROFS))).detail, HasSubstr("Read-only file system"));
}

// An empty string means the folder can be used; anything else is the problem to show.
TEST(FolderWriteProblem, NamesAFolderThatCannotTakeFilesAndPassesOneThatCan) {
    TempDir dir;
    EXPECT_EQ(folder_write_problem(dir.path().string()), "");
    // Not there yet: created under a writable parent.
    EXPECT_EQ(folder_write_problem((dir.path() / "new" / "deeper").string()), "");
    const fs::path file = dir.path() / "plain";
    { std::ofstream(file) << "x"; }
    // The parent of "sub" is a regular file, so no folder can be created below it, whatever the
    // permissions are.
    EXPECT_THAT(folder_write_problem((file / "sub").string()), HasSubstr("不是文件夹"));
    // Root is not held back by permission bits, so under root the locked folder would count as
    // writable and the expectation would fail.
    if (::geteuid() != 0) {
        const fs::path locked = dir.path() / "locked";
        fs::create_directory(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THAT(folder_write_problem(locked.string()), HasSubstr("没有写入权限"));
        // A failed EXPECT does not leave the test, so the permissions are restored in either case.
        fs::permissions(locked, fs::perms::owner_all);
    }
}

// The whole road, from the server's answer to what a front end reads.
TEST_F(TransferTest, AFailureReachesTheStatusTextAndTheOutcomeAsTheChineseReason) {
    server.on("/missing.bin", [](const Request&) {
        Reply reply;
        reply.status = 404;
        reply.body = "not here";
        return reply;
    });
    config.set("max_retries", 1);
    auto task = engine->create_task(hub("/missing.bin"));

    EXPECT_FALSE(run(*task));

    // Exactly one text is expected: the 404 arrives before any content, so no "下载中" comes first,
    // and the allowed retry is not used because retry_verdict answers never for not_found.
    EXPECT_THAT(status_texts(), ElementsAre("错误: 服务器上没有这个文件 (404)"));
    ASSERT_TRUE(task->has_outcome());
    const DownloadOutcome outcome = task->outcome();
    EXPECT_EQ(outcome.end, DownloadEnd::failed);
    EXPECT_EQ(outcome.failure, DownloadFailure::not_found);
    EXPECT_EQ(outcome.http_status, 404);
    EXPECT_THAT(outcome.detail, HasSubstr("404"));
    EXPECT_EQ(task->error_message(), "服务器上没有这个文件 (404)");
}

// A front end may read the outcome from inside the status callback, so it must already be there
// when the end text is announced.
TEST_F(TransferTest, TheOutcomeIsSetBeforeEachEndTextAndClearedWhileDownloading) {
    const std::string content = make_content(50000);
    server.on("/f.bin", [&](const Request& r) { return file_reply(r, content); });
    auto task = engine->create_task(hub("/f.bin"));
    std::vector<std::pair<std::string, bool>> seen;
    // Stays empty if no callback saw an outcome, and an empty optional does not equal completed,
    // so the last check fails in that case too.
    std::optional<DownloadEnd> end_at_text;
    engine->download(*task, {}, [&](DownloadTask& t, RunStage status_stage) {
            const std::string text = stage_text(t, status_stage);
        // The flag is sampled during the callback; asked after download() returns, it could not
        // show the order.
        seen.emplace_back(text, t.has_outcome());
        if (t.has_outcome()) end_at_text = t.outcome().end;
    });
    EXPECT_THAT(seen, ElementsAre(std::pair<std::string, bool>{"下载中", false},
                                  std::pair<std::string, bool>{"完成", true}));
    EXPECT_EQ(end_at_text, DownloadEnd::completed);
}

TEST_F(TransferTest, AMalformedAddressIsRefusedWhenTheTaskIsCreated) {
    // What the user is told: words are not an address; a blank in an
    // address's path is one to write as %20.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage", "应以 https:// 或 http:// 开头"},
        {"hello world", "这不是一个网址"},
        {"https://quorlin.co/a b.bin", "空格请写作 %20"},
        {"https://:443/x", "主机名"},
        {"http://", "主机名"},
    };
    for (const auto& [address, said] : cases) {
        SCOPED_TRACE(address);
        try {
            engine->create_task(address);
            // Reached only when create_task returned. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("下载地址格式不正确"));
            EXPECT_THAT(e.what(), HasSubstr(said));
            EXPECT_FALSE(has_ascii_sentence(e.what()));
        }
    }
    // The hub's name typed without a scheme still names the hub.
    EXPECT_NO_THROW(engine->create_task(std::string(HUB_HOST) + "/org/model/resolve/main/config.json"));
}

// The folder is tried while the task is being created, so the error comes from create_task before
// any request. Its type is DownloadError, unlike the invalid_argument of a malformed address.
TEST_F(TransferTest, AFolderThatCannotBeCreatedFailsTheTaskWithTheReason) {
    const fs::path file = dir.path() / "a-file";
    { std::ofstream(file) << "x"; }
    try {
        engine->create_task(hub("/f.bin"), (file / "sub").string());
        ADD_FAILURE() << "accepted";
    } catch (const DownloadError& e) {
        EXPECT_THAT(e.what(), HasSubstr("无法创建下载文件夹"));
        EXPECT_FALSE(has_ascii_sentence(e.what())) << e.what();
    }
}

}  // namespace
}  // namespace quorlin::test

namespace {

struct RetryCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    DownloadFailure failure;
    long status;
    // Separates two failures of the same kind: connect with true is a connection that was lost and
    // gets again, with false one that was refused and gets once.
    bool was_connected;
    RetryVerdict expected;
};

class RetryVerdictTest : public ::testing::TestWithParam<RetryCase> {};

// What fails the same way every time is not tried again; what may pass on
// its own is; a refused connection gets one more try.
TEST_P(RetryVerdictTest, OnlyWhatMayPassIsTriedAgain) {
    const RetryCase& c = GetParam();
    DownloadOutcome outcome;
    outcome.failure = c.failure;
    outcome.http_status = c.status;
    outcome.was_connected = c.was_connected;
    EXPECT_EQ(retry_verdict(outcome), c.expected);
}

// For http_other the status decides: 408 and 429 may pass and give again, 400 and 416 give never.
// For the local failures the status is 0, as no server answer is involved.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryVerdictTest,
    ::testing::Values(RetryCase{"timeout", DownloadFailure::timeout, 0, true, RetryVerdict::again},
                      RetryCase{"reset", DownloadFailure::connect, 0, true, RetryVerdict::again},
                      RetryCase{"refused", DownloadFailure::connect, 0, false, RetryVerdict::once},
                      RetryCase{"server_error", DownloadFailure::server_error, 502, true, RetryVerdict::again},
                      RetryCase{"request_timeout", DownloadFailure::http_other, 408, true, RetryVerdict::again},
                      RetryCase{"too_many_requests", DownloadFailure::http_other, 429, true, RetryVerdict::again},
                      RetryCase{"bad_request", DownloadFailure::http_other, 400, true, RetryVerdict::never},
                      RetryCase{"range_refused", DownloadFailure::http_other, 416, true, RetryVerdict::never},
                      RetryCase{"not_found", DownloadFailure::not_found, 404, true, RetryVerdict::never},
                      RetryCase{"token_refused", DownloadFailure::auth, 403, true, RetryVerdict::never},
                      RetryCase{"unknown_host", DownloadFailure::name_lookup, 0, false, RetryVerdict::never},
                      RetryCase{"disk_full", DownloadFailure::disk_full, 0, true, RetryVerdict::never},
                      RetryCase{"read_only_folder", DownloadFailure::read_only, 0, false, RetryVerdict::never},
                      RetryCase{"name_too_long", DownloadFailure::name_too_long, 0, false, RetryVerdict::never},
                      RetryCase{"bad_address", DownloadFailure::bad_address, 0, false, RetryVerdict::never}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
