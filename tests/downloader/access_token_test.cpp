/*
 * Downloads a gated file through the engine from a test server, then searches the recorded
 * requests, the printed log, the status texts and the files on disk for the token. The fixture
 * prepares server and content once. The table test then sets `choices` and rebuilds the engine for
 * each row, so all rows share one server and its growing request list. A second test needs no
 * server and checks the address rule and the clean-up of a typed token directly.
 */
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <sstream>

#include "downloader/http/access_token.h"
#include "downloader/transfer_fixture.h"
#include "support/gated_file.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kToken = "qt_8c1f0e2b9a7d4c3e5f6a1b2c3d4e5f60";
const std::string kGated = "/org/gated/resolve/main/weights.bin";
const std::string kBlob = "/blobs/7f3a";

class AccessTokenTest : public TransferTest {
protected:
    AccessTokenTest() {
        tuning.min_bytes = 64 << 10;
        tuning.probe = std::chrono::milliseconds(0);
        rebuild_engine();
        serve_gated_file(server, kGated, kToken, kBlob, content);
    }

    // Every file under the test's folder, the settings file included.
    void expect_token_in_no_file() {
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            // An empty file inserts nothing and sets the stream's failbit, but str() still gives
            // an empty string, so such files pass.
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_THAT(text.str(), Not(HasSubstr(kToken))) << entry.path();
        }
    }

    // Initialised before the constructor's body runs, although declared below it, so
    // serve_gated_file already gets a filled pointer.
    std::shared_ptr<const std::string> content = std::make_shared<const std::string>(make_content(300 << 10));
};

struct Case {
    const char* name;
    std::string token;  // as the user set it
    bool use_mirror;
    // Begins with the placeholder HUB or STORAGE, which the loop replaces by a full https address.
    std::string address;
    int connections;
    bool completes;
    std::string reason;  // the failure's message when it does not complete
};

TEST_F(AccessTokenTest, GoesOnlyToTheHubAndTheMirrorOverHttpsOnEveryHop) {
    const std::vector<Case> cases = {
        {"token", kToken, false, "HUB" + kGated, 1, true, ""},
        {"token, blanks around it", "  " + kToken + "\n", false, "HUB" + kGated, 1, true, ""},
        {"token, several connections", kToken, false, "HUB" + kGated, 4, true, ""},
        {"no token", "", false, "HUB" + kGated, 1, false, "需要访问令牌"},
        {"wrong token", "qt_wrong", false, "HUB" + kGated, 1, false, "访问令牌无效或无权访问该文件"},
        {"mirror", kToken, true, "HUB" + kGated, 4, true, ""},
        // The storage host sends us to the hub: the token joins at that hop
        // and leaves again at the hub's redirect back to storage.
        {"storage to hub to storage", kToken, false, "STORAGE/hop", 1, true, ""},
    };
    // Stands for the storage host's first hop. A request that brings the token gets 400 instead of
    // the redirect, so the row could not complete.
    server.on("/hop", [](const Request& r) {
        Reply reply;
        if (r.headers.count("authorization")) {
            reply.status = 400;
            return reply;
        }
        reply.status = 302;
        reply.headers.emplace_back("Location", std::string("https://") + HUB_HOST + kGated);
        return reply;
    });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As quorlin-dl passes a token file's token: for the run, never stored.
        choices.access_token = c.token;
        choices.use_mirror = c.use_mirror;
        choices.connections = c.connections;
        rebuild_engine();
        std::string address = c.address;
        // rfind with position 0 is a starts-with test, and the number cuts off the placeholder:
        // "STORAGE/hop" loses 7 characters and leaves "/hop".
        if (address.rfind("HUB", 0) == 0) address = hub(address.substr(3));
        if (address.rfind("STORAGE", 0) == 0) address = std::string("https://") + kStorageHost + address.substr(7);
        // The request list is not emptied between rows, so this count marks where the row's own
        // requests begin.
        const size_t before = server.requests().size();

        auto task = engine->create_task(address, "", "weights.bin");
        // Rows save under the same name, so what an earlier row left must go, or this one could
        // resume or find a finished file. Removing a missing file is no error.
        fs::remove(task->filepath);
        fs::remove(task->write_path());
        // GoogleTest allows one capture at a time, so nothing may leave the loop body before
        // GetCapturedStdout ends this one.
        testing::internal::CaptureStdout();
        const bool ok = run(*task);
        const std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(ok, c.completes);
        if (c.completes) {
            EXPECT_EQ(read_file(task->filepath), *content);
        } else {
            EXPECT_EQ(task->error_message(), c.reason);
            EXPECT_THAT(status_texts(), Contains("错误: " + c.reason));
            EXPECT_FALSE(fs::exists(task->filepath));
            // The existence test must come first, because file_size throws for a missing file. An
            // empty partial file is accepted.
            EXPECT_FALSE(fs::exists(task->write_path()) && fs::file_size(task->write_path()) > 0);
        }
        const auto requests = server.requests();
        for (size_t i = before; i < requests.size(); ++i) {
            const Request& r = requests[i];
            const std::string host = r.header("host");
            const bool hub_or_mirror = host == HUB_HOST || host == ConfigManager::DEFAULT_MIRROR_URL;
            // This checks absence elsewhere; that the token does arrive at the hub is shown by the
            // gated file completing.
            if (!hub_or_mirror) {
                EXPECT_EQ(r.headers.count("authorization"), 0u) << host << r.target;
            }
            if (c.use_mirror) {
                EXPECT_NE(host, HUB_HOST) << "the mirror is on";
            }
        }
        EXPECT_THAT(printed, Not(HasSubstr(kToken)));
        // The log tells that the token was used, for an address it may go to.
        EXPECT_EQ(printed.find("使用访问令牌: weights.bin") != std::string::npos,
                  !c.token.empty() && c.address.rfind("HUB", 0) == 0);
        for (const auto& text : status_texts()) EXPECT_THAT(text, Not(HasSubstr(kToken)));
        // Without this, Contains could find a message left by an earlier row.
        statuses.clear();
    }
    expect_token_in_no_file();
}

TEST(AccessTokenRule, HttpsToTheHubOrTheMirrorOnly) {
    AccessToken token{"t0k", {"hub.example", "mirror.example"}};
    EXPECT_TRUE(token.may_go_to("https://hub.example/a/b"));
    // Scheme and host compare without case, and a port does not matter.
    EXPECT_TRUE(token.may_go_to("HTTPS://HUB.Example:8443/a"));
    EXPECT_TRUE(token.may_go_to("https://mirror.example/a"));
    EXPECT_FALSE(token.may_go_to("http://hub.example/a")) << "never in the clear";
    EXPECT_FALSE(token.may_go_to("https://storage.example/a"));
    // The whole host must match: a listed name as a prefix, in the path or in the query does not
    // count.
    EXPECT_FALSE(token.may_go_to("https://hub.example.evil.test/a"));
    EXPECT_FALSE(token.may_go_to("https://evil.test/hub.example/a"));
    EXPECT_FALSE(token.may_go_to("https://evil.test/?u=https://hub.example/"));
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
    EXPECT_FALSE((AccessToken{"", {"hub.example"}}.may_go_to("https://hub.example/a"))) << "no token, nothing to send";

    EXPECT_EQ(clean_access_token("  abc.DEF-123_x \r\n"), "abc.DEF-123_x");
    EXPECT_EQ(clean_access_token(""), "");
    // Blanks are trimmed at the ends only. One inside refuses the token with nullopt, which
    // differs from "", the valid answer for no token.
    EXPECT_EQ(clean_access_token("ab c"), std::nullopt);
    // A line break kept inside the token would start a header line of its own in the request.
    EXPECT_EQ(clean_access_token("abc\r\nX-Evil: 1"), std::nullopt);
    EXPECT_EQ(clean_access_token("令牌"), std::nullopt);
}

}  // namespace
