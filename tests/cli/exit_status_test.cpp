#include "cli/exit_status.h"

#include <gtest/gtest.h>

#include "cli/env_proxy.h"

namespace {

TEST(ExitStatusTest, EachFailureKindHasTheClassScriptsExpect) {
    const std::pair<DownloadFailure, int> cases[] = {
        {DownloadFailure::none, 0},
        {DownloadFailure::not_found, 8},
        {DownloadFailure::auth, 6},
        {DownloadFailure::server_error, 8},
        {DownloadFailure::http_other, 8},
        {DownloadFailure::name_lookup, 4},
        {DownloadFailure::connect, 4},
        {DownloadFailure::timeout, 4},
        {DownloadFailure::tls, 4},
        {DownloadFailure::proxy, 4},
        {DownloadFailure::disk_full, 3},
        {DownloadFailure::read_only, 3},
        {DownloadFailure::permission, 3},
        {DownloadFailure::name_too_long, 3},
        {DownloadFailure::file_io, 3},
        {DownloadFailure::file_busy, 3},
        {DownloadFailure::name_clash, 3},
        {DownloadFailure::bad_address, 1},
        {DownloadFailure::checksum_mismatch, 9},
        {DownloadFailure::size_mismatch, 8},
        {DownloadFailure::other, 1},
    };
    for (const auto& [failure, status] : cases) {
        EXPECT_EQ(exit_status_for(failure), status) << static_cast<int>(failure);
    }
    EXPECT_EQ(worst_exit_status(worst_exit_status(0, 9), 4), 9);
}

// A run's status: the worst of its files, where a file that failed without
// a classed reason (stopped) still fails the run, unusable input counts as
// a failed file, and a signal decides alone.
TEST(ExitStatusTest, ARunEndsWithItsWorstFileUnlessASignalEndedIt) {
    const FileEnd ok{true};
    const FileEnd stopped{false, DownloadFailure::none};
    const FileEnd network{false, DownloadFailure::timeout};
    const FileEnd checksum{false, DownloadFailure::checksum_mismatch};
    const struct {
        const char* name;
        RunEnd end;
        int status;
    } cases[] = {
        {"nothing to do", {}, 0},
        {"all ok", {{ok, ok}}, 0},
        {"one stopped", {{ok, stopped}}, 1},
        {"network and checksum", {{network, checksum, ok}}, 9},
        {"unused lines only", {{ok}, true}, 1},
        {"unused lines beside a network failure", {{network}, true}, 4},
        {"interrupted", {{checksum}, false, 2}, 130},
        {"terminated", {{}, false, 15}, 143},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_status_of(c.end), c.status) << c.name;
}

TEST(EnvProxyTest, OnlyASocks5AddressFromAllProxyIsTaken) {
    struct Case {
        const char* lower;
        const char* upper;
        std::optional<std::string> address;
        std::string ignored;  // a part of the one line, or "" for none
    };
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt, ""},
        {nullptr, "socks5h://127.0.0.1:1080", "127.0.0.1:1080", ""},
        {"socks5://proxy.lan:9050/", nullptr, "proxy.lan:9050", ""},
        {"SOCKS5H://proxy.lan:9050", "socks5://other:1", "proxy.lan:9050", ""},  // curl reads the lower-case one first
        {"", "socks5://other:1", "other:1", ""},
        {nullptr, "http://user:secret@proxy.lan:3128", std::nullopt,
         "忽略环境变量 ALL_PROXY 中的代理 http://***@proxy.lan:3128（只支持 socks5:// 和 socks5h://）"},
        {"proxy.lan:3128", nullptr, std::nullopt, "（只支持 socks5:// 和 socks5h://）"},
        {"socks5://proxy.lan", nullptr, std::nullopt, "（需要 socks5://主机:端口 的形式）"},
        {"socks5://proxy.lan:99999", nullptr, std::nullopt, "（需要 socks5://主机:端口 的形式）"},
    };
    for (const Case& c : cases) {
        const EnvProxy found = proxy_from_environment([&](const char* name) {
            return std::string(name) == "all_proxy" ? c.lower : c.upper;
        });
        const std::string shown = std::string(c.lower ? c.lower : "-") + " " + (c.upper ? c.upper : "-");
        EXPECT_EQ(found.address, c.address) << shown;
        if (c.ignored.empty()) {
            EXPECT_EQ(found.ignored, "") << shown;
        } else {
            EXPECT_NE(found.ignored.find(c.ignored), std::string::npos) << shown << ": " << found.ignored;
            EXPECT_EQ(found.ignored.find("secret"), std::string::npos);
        }
    }
}

}  // namespace
