#include <filesystem>
#include <gmock/gmock.h>

#include "downloader/transfer_fixture.h"
#include "support/socks_proxy.h"

namespace fs = std::filesystem;
using namespace quorlin::test;
using ::testing::ElementsAre;

namespace {

const std::string kPath = "/org/model/resolve/main/weights.bin";

TEST_F(TransferTest, DownloadsAHubPageAddressIntoTheFolder) {
    const std::string content = make_content(100000);
    server.on(kPath, [&](const Request& r) { return file_reply(r, content); });

    auto task = engine->create_task(hub("/org/model/blob/main/weights.bin"));
    ASSERT_TRUE(run(*task));

    EXPECT_EQ(read_file(task->filepath), content);
    EXPECT_THAT(status_texts(), ElementsAre("下载中", "完成"));
}

TEST_F(TransferTest, ResolveOnlyGoesThroughTheProxy) {
    SocksProxy proxy;
    const std::string content = make_content(1000);
    server.on(kPath, [&](const Request&) {
        Reply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", std::string("https://") + kStorageHost + "/files/w.bin");
        return reply;
    });
    server.on("/files/w.bin", [&](const Request& r) { return file_reply(r, content); });
    config.set_use_proxy(true);
    config.set_proxy_mode("resolve_only");
    config.set_socks_proxy(proxy.address());

    auto task = engine->create_task(hub(kPath));
    ASSERT_TRUE(run(*task));
    EXPECT_THAT(status_texts(), ElementsAre("解析下载地址...", "地址解析完成", "下载中", "完成"));
}

}  // namespace
