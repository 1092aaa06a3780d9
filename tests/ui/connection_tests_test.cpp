/*
 * Drives the settings panel's direct and proxy connection tests through the real window, and
 * checks how a typed proxy address is split into host and port. A typical case opens the window,
 * notes the log's length, fills in the proxy entry, starts a test and waits for a message box
 * before comparing the new log lines and the box. The wait matters because results can arrive
 * after the starting call has returned. The log and the box are checked separately since they word
 * the same result differently.
 */
#include "session/proxy_input.h"

#include <QLineEdit>
#include <gmock/gmock.h>

#include "support/socks_proxy.h"
#include "ui/settings_panel.h"
#include "ui/ui_fixture.h"

using namespace quorlin::test;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A text without a colon gets port 1080, and splitting at the last colon lets "::1:9050" give host
// "::1" and port 9050. Spaces around the number and a plus sign are accepted, so ": +80 " gives
// 80, but "8 0" is refused. The range is not checked at this stage: -1 and 70000 come back as
// parsed.
TEST(ParseProxyAddress, SplitsAtTheLastColon) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        long long port;
    };
    const Case cases[] = {
        {"127.0.0.1:1080", true, "127.0.0.1", 1080}, {"proxy.local", true, "proxy.local", 1080},
        {"::1:9050", true, "::1", 9050},             {"host: +80 ", true, "host", 80},
        {"host:-1", true, "host", -1},               {"host:70000", true, "host", 70000},
        {"host:", false, "", 0},                     {"host:abc", false, "", 0},
        {"host:8 0", false, "", 0},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_proxy_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        // A refused text has no value, so reading host or port from it would be undefined.
        if (!c.ok) continue;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

class ConnectionTestsTest : public UiTest {
protected:
    size_t boxes_before = 0;
    // With boxes_before left at 0 this returns at the first box, so it cannot wait for a second
    // one.
    bool wait_box() {
        return wait_until([&] { return host.boxes.size() > boxes_before; });
    }
};

// A 404 counts as success: the answer proves that the connection works, whatever the page.
TEST_F(ConnectionTestsTest, DirectTestLogsAndShowsItsResult) {
    open_window();
    const size_t start = log_messages().size();
    ui->_test_direct_connection();
    ASSERT_TRUE(wait_box());
    EXPECT_EQ(logged_since(start),
              (std::vector<std::string>{"正在测试直连连接...", "直连测试: 连接成功 (状态码: 404)"}));
    EXPECT_EQ(host.boxes.back().kind.toStdString(), "information");
    EXPECT_EQ(host.boxes.back().title.toStdString(), "连接测试");
    EXPECT_EQ(host.boxes.back().text.toStdString(), "直连成功!\n连接成功 (状态码: 404)");
}

TEST_F(ConnectionTestsTest, ProxyTestChecksTheEntryFirst) {
    open_window();
    const size_t start = log_messages().size();
    settings()->proxy_entry->setText("   ");
    ui->_test_proxy_connection();
    // No wait here: a blank entry is answered before the call returns, and nothing is logged.
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text.toStdString(), "请先填写代理地址");
    EXPECT_EQ(log_messages().size(), start);

    settings()->proxy_entry->setText(" 127.0.0.1:abc ");
    ui->_test_proxy_connection();
    // The first box is still in the list, so wait_box() would return at once; the end of the
    // worker is awaited instead.
    ASSERT_TRUE(wait_until([&] { return ui->running_workers() == 0; }));
    QApplication::processEvents();  // what the test's thread posted before it ended
    EXPECT_EQ(logged_since(start), (std::vector<std::string>{"正在测试代理连接: 127.0.0.1:abc", "代理地址格式错误"}));
    ASSERT_EQ(host.boxes.size(), 2u) << "a malformed address ends in a box too";
    EXPECT_TRUE(host.boxes[1].text.startsWith(QStringLiteral("代理地址格式错误")));
}

TEST_F(ConnectionTestsTest, ProxyTestThroughARealSocksServer) {
    SocksProxy proxy;
    open_window();
    const size_t start = log_messages().size();
    settings()->proxy_entry->setText(QString::fromStdString(proxy.address()));
    ui->_test_proxy_connection();
    ASSERT_TRUE(wait_box());
    EXPECT_EQ(logged_since(start),
              (std::vector<std::string>{"正在测试代理连接: " + proxy.address(), "SOCKS测试: SOCKS代理连接成功",
                                        "代理连接测试: 连接成功 (状态码: 404)"}));
    EXPECT_EQ(host.boxes.back().title.toStdString(), "代理测试");
    EXPECT_EQ(host.boxes.back().text.toStdString(),
              "代理连接成功!\n\nSOCKS: SOCKS代理连接成功\nHTTP: 连接成功 (状态码: 404)");
}

// A proxy that fails its own test would fail the request through it with
// the same proxy error: only the SOCKS line is reported.
TEST_F(ConnectionTestsTest, AProxyThatFailsItsSocksTestIsReportedOnce) {
    open_window();
    const size_t start = log_messages().size();
    const std::string address = "127.0.0.1:" + std::to_string(unused_port());
    settings()->proxy_entry->setText(QString::fromStdString(address));
    ui->_test_proxy_connection();
    ASSERT_TRUE(wait_box());
    const auto logged = logged_since(start);
    ASSERT_EQ(logged.size(), 2u) << ::testing::PrintToString(logged);
    EXPECT_EQ(logged[0], "正在测试代理连接: " + address);
    // rfind with position 0 is a prefix test; the failure text after it is left open.
    EXPECT_EQ(logged[1].rfind("SOCKS测试: ", 0), 0u) << logged[1];
    EXPECT_EQ(host.boxes.back().kind.toStdString(), "warning");
    EXPECT_TRUE(host.boxes.back().text.contains(QStringLiteral("SOCKS: ")));
    EXPECT_FALSE(host.boxes.back().text.contains(QStringLiteral("HTTP")));
}

TEST_F(ConnectionTestsTest, APasswordInTheProxyAddressIsNeverLogged) {
    open_window();
    settings()->proxy_entry->setText("alice:Sekr1tPw@127.0.0.1:" + QString::number(unused_port()));
    ::testing::internal::CaptureStdout();
    ui->_test_proxy_connection();
    // The result is kept rather than asserted at once, because a failed ASSERT would leave the
    // test with stdout still captured.
    const bool boxed = wait_box();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(boxed);
    EXPECT_EQ(host.boxes.back().kind.toStdString(), "warning");
    EXPECT_THAT(log_messages(), Each(Not(HasSubstr("Sekr1tPw"))));
    // Each also holds for an empty log, so the masked form must be found to show that the address
    // was logged at all.
    EXPECT_THAT(log_messages(), Contains(HasSubstr("alice:***@127.0.0.1")));
    EXPECT_THAT(printed, Not(HasSubstr("Sekr1tPw")));
    EXPECT_THAT(host.boxes.back().text.toStdString(), Not(HasSubstr("Sekr1tPw")));
}

}  // namespace
