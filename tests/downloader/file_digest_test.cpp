#include <filesystem>
#include <future>
#include <thread>
#include <gmock/gmock.h>

#include "downloader/file_marks.h"
#include "downloader/transfer/sha256.h"
#include "downloader/http/stated_digest.h"
#include "downloader/transfer_fixture.h"
#include "support/digests.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";
const std::string kBlob = "/blobs/weights";

TEST(StatedDigest, ReadsEachFormAndRejectsWhatIsNotAWholeSha256) {
    const std::string bytes = raw_sha256("quorlin");
    const std::string h = hex(bytes);
    std::string upper = h;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string b64 = base64(bytes);
    const std::string unpadded = b64.substr(0, b64.find('='));
    struct Case {
        std::string (*parse)(const std::string&);
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {quorlin::sha256_from_repr_digest, "sha-256=:" + b64 + ":", h},
        {quorlin::sha256_from_repr_digest, "sha-512=:AAAA:, sha-256=:" + b64 + ":;x=1", h},
        {quorlin::sha256_from_repr_digest, "sha-256=" + b64, ""},  // not a byte sequence
        {quorlin::sha256_from_repr_digest, "SHA-256=:" + b64 + ":", ""},  // keys are lower case
        {quorlin::sha256_from_repr_digest, "sha-256=:" + base64(bytes.substr(1)) + ":", ""},  // 31 bytes
        {quorlin::sha256_from_repr_digest, "sha-512=:" + b64 + ":", ""},
        {quorlin::sha256_from_digest, "SHA-256=" + b64, h},
        {quorlin::sha256_from_digest, "MD5=AAAA, sha-256=" + unpadded, h},
        {quorlin::sha256_from_digest, "SHA-256=" + b64.substr(1), ""},
        {quorlin::sha256_from_digest, "SHA-256=" + h, ""},  // hex is not base64 of 32 bytes
        {quorlin::sha256_from_hex, upper, h},
        {quorlin::sha256_from_hex, h.substr(1), ""},
        {quorlin::sha256_from_hex, h.substr(1) + "g", ""},
        {quorlin::sha256_from_etag, "\"" + h + "\"", h},
        {quorlin::sha256_from_etag, "W/\"" + h + "\"", ""},  // weak
        {quorlin::sha256_from_etag, h, ""},                  // unquoted
        {quorlin::sha256_from_etag, "\"" + h + "-1\"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.parse(c.value), c.expected) << c.value;
}

TEST(StatedDigest, TakesOnlyTheBase64AlphabetWithPaddingAtTheEnd) {
    const std::string bytes = raw_sha256("quorlin");
    const std::string h = hex(bytes);
    const std::string b64 = base64(bytes);
    ASSERT_EQ(b64.size(), 44u);
    ASSERT_EQ(b64.back(), '=');
    std::string inner_equals = b64;
    inner_equals[20] = '=';
    const struct {
        std::string value;
        std::string expected;
    } cases[] = {
        {"sha-256=:" + b64 + ":", h},
        {"sha-256=:" + inner_equals + ":", ""},
        {"sha-256=: " + b64 + ":", ""},
        {"sha-256=:" + b64 + "\n:", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quorlin::sha256_from_repr_digest(c.value), c.expected) << c.value;
}

TEST(Sha256, CopiesGoOnIndependentlyAndFilesHashLikeMemory) {
    TempDir dir;
    const std::string content = make_content(5 * 1024 * 1024 + 7);
    write_file(dir.file("f"), content);
    Sha256 whole;
    ASSERT_TRUE(whole.update_from_file(dir.file("f")));
    EXPECT_EQ(whole.hex(), sha256_hex(content));
    EXPECT_EQ(whole.size(), static_cast<std::int64_t>(content.size()));

    Sha256 prefix;
    prefix.update_from_file(dir.file("f"), 1000);
    Sha256 copy(prefix);
    copy.update(content.data() + 1000, content.size() - 1000);
    EXPECT_EQ(prefix.hex(), sha256_hex(content.substr(0, 1000)));
    EXPECT_EQ(copy.hex(), sha256_hex(content));
    EXPECT_THROW(prefix.update_from_file(dir.file("f"), static_cast<std::int64_t>(content.size()) + 1),
                 std::runtime_error);
}

// Where the hub's download address leads in a case, and which answer states
// what about the file.
struct DigestCase {
    const char* name;
    const char* header;   // field name
    const char* form;     // "repr", "digest", "hex", "etag": how the value is written
    bool right;           // the digest of the content served, or of something else
    bool on_redirect;     // on the hub's redirect answer, else on the storage host's answer
    DigestCheck expected;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

std::string field_value(const DigestCase& c, const std::string& content) {
    const std::string bytes = raw_sha256(c.right ? content : content + "x");
    const std::string form = c.form;
    if (form == "repr") return "sha-256=:" + base64(bytes) + ":";
    if (form == "digest") return "SHA-256=" + base64(bytes);
    if (form == "hex") return hex(bytes);
    return "\"" + hex(bytes) + "\"";
}

class StatedDigestTest : public TransferTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(StatedDigestTest, TheFinishedFileIsCheckedAgainstWhatTheServersState) {
    const DigestCase& c = GetParam();
    const std::string content = make_content(300000);
    const std::string value = field_value(c, content);
    server.on(kPath, [&](const Request&) {
        Reply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", std::string("https://") + kStorageHost + kBlob);
        if (c.on_redirect) reply.headers.emplace_back(c.header, value);
        return reply;
    });
    server.on(kBlob, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        if (!c.on_redirect) reply.headers.emplace_back(c.header, value);
        return reply;
    });
    auto task = engine->create_task(hub(kPath));

    const bool completed = run(*task);

    EXPECT_EQ(task->digest_check, c.expected);
    EXPECT_EQ(task->actual_sha256(), sha256_hex(content));
    // A file that failed its check is kept, but never under its own name.
    const bool set_aside = c.expected == DigestCheck::failed;
    EXPECT_EQ(read_file(set_aside ? mismatch_path(task->filepath) : task->filepath), content);
    EXPECT_EQ(fs::exists(task->filepath), !set_aside);
    EXPECT_FALSE(fs::exists(task->write_path())) << "nothing left half-way";
    switch (c.expected) {
        case DigestCheck::passed:
            EXPECT_TRUE(completed);
            EXPECT_EQ(task->expected_sha256(), sha256_hex(content));
            EXPECT_EQ(status_texts().back(), "完成 (SHA-256 已校验)");
            break;
        case DigestCheck::failed:
            EXPECT_FALSE(completed);
            EXPECT_EQ(task->outcome().end, DownloadEnd::failed);
            EXPECT_THAT(status_texts(),
                        ElementsAre("下载中", "错误: SHA-256 校验失败，文件已移到 " + mismatch_path(task->filepath)))
                << "no retry";
            EXPECT_EQ(task->error_message(), "SHA-256 校验失败，文件已移到 " + mismatch_path(task->filepath));
            EXPECT_THAT(digest_log_line(*task), HasSubstr("文件已移到 " + mismatch_path(task->filepath)));
            {
                // Never resumed: the whole file is fetched again.
                statuses.clear();
                auto again = engine->create_task(hub(kPath));
                EXPECT_FALSE(run(*again));
                const std::string second = mismatch_path(task->filepath) + " (1)";
                EXPECT_THAT(status_texts(), ElementsAre("下载中", "错误: SHA-256 校验失败，文件已移到 " + second));
                EXPECT_THAT(digest_log_line(*again), HasSubstr("文件已移到 " + second));
                EXPECT_EQ(read_file(mismatch_path(task->filepath)), content) << "the first one stays";
                EXPECT_EQ(server.requests().back().header("range"), "");
            }
            break;
        default:
            EXPECT_TRUE(completed);
            EXPECT_EQ(task->expected_sha256(), "");
            EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatedDigestTest,
    ::testing::Values(
        DigestCase{"repr_digest_right", "Repr-Digest", "repr", true, false, DigestCheck::passed},
        DigestCase{"repr_digest_wrong", "Repr-Digest", "repr", false, false, DigestCheck::failed},
        DigestCase{"digest_right", "Digest", "digest", true, false, DigestCheck::passed},
        DigestCase{"digest_wrong", "Digest", "digest", false, false, DigestCheck::failed},
        DigestCase{"checksum_right", "X-Checksum-Sha256", "hex", true, false, DigestCheck::passed},
        DigestCase{"checksum_wrong", "X-Checksum-Sha256", "hex", false, false, DigestCheck::failed},
        DigestCase{"repr_digest_on_the_hub_redirect_right", "Repr-Digest", "repr", true, true, DigestCheck::passed},
        DigestCase{"repr_digest_on_the_hub_redirect_wrong", "Repr-Digest", "repr", false, true, DigestCheck::failed},
        DigestCase{"etag_from_the_hub", "ETag", "etag", true, true, DigestCheck::passed},
        DigestCase{"etag_from_the_hub_wrong", "ETag", "etag", false, true, DigestCheck::failed},
        DigestCase{"etag_from_the_storage_host_ignored", "ETag", "etag", false, false, DigestCheck::no_expected}));

TEST_F(TransferTest, TheFinalAnswersDigestWinsOverTheRedirectsAndBothOverARestoredOne) {
    const std::string content = make_content(5000);
    server.on(kPath, [&](const Request&) {
        Reply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", std::string("https://") + kStorageHost + kBlob);
        reply.headers.emplace_back("Repr-Digest", "sha-256=:" + base64(raw_sha256("other")) + ":");
        return reply;
    });
    server.on(kBlob, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.headers.emplace_back("Repr-Digest", "sha-256=:" + base64(raw_sha256(content)) + ":");
        return reply;
    });
    auto task = engine->create_task(hub(kPath));
    task->set_expected_sha256(sha256_hex("from an old record"));
    ASSERT_TRUE(run(*task));
    EXPECT_EQ(task->digest_check, DigestCheck::passed);
}

// A resume after a restart: a new engine and task over a partial file whose
// first bytes were damaged while the program was not running. Only a hash of
// the prefix read from disk can notice. In the same run of the program a new
// start fetches the file from zero; after another restart the complete file
// on disk fails the check again and is fetched from zero all the same.
TEST_F(TransferTest, APrefixDamagedOnDiskFailsTheCheckAndIsNeverResumed) {
    const size_t size = 17 * 1024 * 1024;  // enough prefix to be worth a "校验中"
    // The request list is the point here; several connections are checked alike elsewhere.
    config.set("connections", 1);
    const size_t prefix = 16 * 1024 * 1024 + 1;
    const auto content = std::make_shared<const std::string>(make_content(size));
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.headers.emplace_back("X-Checksum-Sha256", sha256_hex(*content));
        return reply;
    });
    std::string damaged = content->substr(0, prefix);
    damaged[100] = static_cast<char>(damaged[100] ^ 1);
    auto task = engine->create_task(hub(kPath));
    write_file(task->write_path(), damaged);
    own_partial(*task, *content);  // the program's own partial file

    EXPECT_FALSE(run(*task));
    EXPECT_THAT(status_texts(), ElementsAre("校验中", "下载中",
                                            "错误: SHA-256 校验失败，文件已移到 " + mismatch_path(task->filepath)));
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(prefix) + "-");
    EXPECT_EQ(task->actual_sha256(), sha256_hex(damaged + content->substr(prefix)));
    EXPECT_EQ(read_file(mismatch_path(task->filepath)), damaged + content->substr(prefix));
    EXPECT_FALSE(fs::exists(task->filepath));
    EXPECT_FALSE(fs::exists(task->write_path()));

    struct Case {
        const char* name;
        bool restart;
        std::vector<std::string> ranges;  // of the requests this start makes
        std::vector<std::string> texts;
    };
    const std::string whole = "bytes=" + std::to_string(size) + "-";
    const Case cases[] = {
        {"same run", false, {""}, {"下载中", "完成 (SHA-256 已校验)"}},
        {"after a restart", true, {whole, ""}, {"校验中", "下载中", "完成 (SHA-256 已校验)"}},
    };
    for (const Case& c : cases) {
        // Both start from the whole damaged file as the program's own partial
        // file, the finished file of the case before out of the way.
        fs::remove(task->filepath);
        write_file(task->write_path(), damaged + content->substr(prefix));
        if (c.restart) rebuild_engine();
        statuses.clear();
        const size_t before = server.requests().size();
        auto again = engine->create_task(hub(kPath));
        own_partial(*again, *content);  // as its records would say
        ASSERT_TRUE(run(*again)) << c.name;
        EXPECT_EQ(status_texts(), c.texts) << c.name;
        const auto requests = server.requests();
        std::vector<std::string> ranges;
        for (size_t i = before; i < requests.size(); ++i) ranges.push_back(requests[i].header("range"));
        EXPECT_EQ(ranges, c.ranges) << c.name;
        EXPECT_TRUE(read_file(again->filepath) == *content) << c.name;
        EXPECT_FALSE(fs::exists(again->write_path())) << c.name;
    }
}

// Pausing and resuming in the same process starts a new run; the running
// hash carries over, so nothing is read again and the digest still holds.
TEST_F(TransferTest, AResumeInTheSameProcessCarriesTheHashOver) {
    const std::string content = make_content(400000);
    server.on(kPath, [&](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.piece = 4096;
        reply.piece_delay = std::chrono::milliseconds(20);
        reply.headers.emplace_back("Digest", "SHA-256=" + base64(raw_sha256(content)));
        return reply;
    });
    auto task = engine->create_task(hub(kPath));
    auto first = std::async(std::launch::async, [&] { return engine->download(*task); });
    ASSERT_TRUE(wait_for([&] { return task->downloaded_size >= 30000; }));
    task->pause();
    EXPECT_FALSE(first.get());
    task->resume();
    ASSERT_TRUE(run(*task));
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成 (SHA-256 已校验)"));
    EXPECT_EQ(read_file(task->filepath), content);
}

}  // namespace
