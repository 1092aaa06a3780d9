/*
 * Calls test_connection and test_socks_proxy against loopback peers and checks the returned pair
 * of success flag and message. The kind of failure shows only in the message's prefix, so the
 * cases differ in who fails: the target, the proxy, the name lookup or the time limit. TestServer
 * plays the HTTPS target, SocksProxy a working proxy and ChattyListener a peer that does not speak
 * SOCKS5. Ports from unused_port stand for a peer that is not there.
 */
#include "session/connection_tests.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "downloader/quorlin_downloader.h"
#include "support/socks_proxy.h"
#include "support/test_server.h"

using namespace quorlin::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

namespace {

// Builds an https address on the loopback interface, so a plain connection succeeds only with
// options that trust the test server's certificate.
std::string local(std::uint16_t port, const std::string& path = "/") {
    return "https://127.0.0.1:" + std::to_string(port) + path;
}

// A loopback listener that answers every connection with a few bytes of
// plain text and closes it: no SOCKS5 server.
class ChattyListener {
public:
    // listen_on_loopback fills in port_, and the thread starts only after fd_ is set, because it
    // reads fd_ at once. It accepts a single client and then ends.
    ChattyListener() {
        fd_ = listen_on_loopback(4, port_);
        thread_ = std::thread([this] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            // The length sent leaves out the string's closing zero byte. MSG_NOSIGNAL makes a send
            // to a peer that has already hung up fail with an error instead of killing the test
            // process with SIGPIPE.
            const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
            ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(client);
        });
    }
    // Shutting the listening socket down wakes a thread still blocked in accept, so the join
    // returns even if no client ever came. The descriptor is closed after the join, so that the
    // thread cannot use a number that has been given to another file.
    ~ChattyListener() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
    std::thread thread_;
};

TEST(TestConnection, AnyAnswerIsASuccessWithItsStatusCode) {
    TestServer server;
    const auto options = server.transfer_options();
    EXPECT_THAT(test_connection("", 10, {}, options), Pair(true, "连接成功 (状态码: 404)"))
        << "the hub's home page by default";
    // The empty address was replaced by the hub's, as the Host header shows, although the
    // connection itself went to the local server.
    EXPECT_EQ(server.requests().at(0).header("host"), HUB_HOST);
    EXPECT_EQ(server.requests().at(0).header("user-agent"), "");

    // Before this handler exists the server answers 404, and that already counted as a success.
    // Now the same page gives 200, and only the code in the message changes.
    server.on("/", [](const Request&) {
        Reply reply;
        reply.body = "welcome";
        return reply;
    });
    EXPECT_THAT(test_connection(hub_home_url(), 10, {}, options), Pair(true, "连接成功 (状态码: 200)"));
}

TEST(TestConnection, SortsFailuresIntoTheirKinds) {
    TestServer server;
    // Sleeps 2.5 seconds, longer than the limit of 1 passed for this path below, so the connection
    // is made but the answer comes too late.
    server.on("/slow", [](const Request&) {
        std::this_thread::sleep_for(2500ms);
        return Reply{};
    });
    // Holds only the test authority's certificate. The untrusted case passes empty options
    // instead, so its handshake fails against the very same server.
    TransferOptions trusted;
    trusted.ca_file = test_ca_file();

    const auto refused = test_connection(local(unused_port()), 5, {}, trusted);
    EXPECT_FALSE(refused.first);
    EXPECT_THAT(refused.second, StartsWith("连接错误: "));

    const auto untrusted = test_connection(local(server.port()), 5, {}, {});
    EXPECT_FALSE(untrusted.first);
    EXPECT_THAT(untrusted.second, StartsWith("连接错误: ")) << "a certificate that is not trusted";

    const auto silent = test_connection(local(server.port(), "/slow"), 1, {}, trusted);
    EXPECT_FALSE(silent.first);
    EXPECT_THAT(silent.second, StartsWith("错误: ")) << "connected, then no answer in time";

    // An unknown scheme fails before there is anything to connect to, so it gets the general
    // prefix and not the one for connection errors.
    const auto bad_address = test_connection("nosuchscheme://127.0.0.1/", 5, {}, trusted);
    EXPECT_FALSE(bad_address.first);
    EXPECT_THAT(bad_address.second, StartsWith("错误: "));

    // The target is up and its certificate is trusted, so the missing proxy is the one thing that
    // can fail here.
    const ProxyMap dead_proxy = {{"https", "socks5h://127.0.0.1:" + std::to_string(unused_port())}};
    const auto proxy_down = test_connection(local(server.port()), 5, dead_proxy, trusted);
    EXPECT_FALSE(proxy_down.first);
    EXPECT_THAT(proxy_down.second, StartsWith("代理错误: "));
}

TEST(TestConnection, ReachesTheHubThroughTheProxyWithSocks5) {
    TestServer server;
    SocksProxy proxy;
    const ProxyMap map = {{"http", "socks5://" + proxy.address()}, {"https", "socks5://" + proxy.address()}};
    // The certificate authority is needed with a proxy too: SOCKS5 only carries the bytes, and the
    // TLS handshake is still with the target. The 404 proves that the answer came from the server
    // behind the proxy.
    EXPECT_THAT(test_connection(local(server.port()), 10, map, [&] {
                    TransferOptions o;
                    o.ca_file = test_ca_file();
                    return o;
                }()),
                Pair(true, "连接成功 (状态码: 404)"));

    // The proxy cannot reach the target: the proxy reports the failure.
    const auto refused = test_connection(local(unused_port()), 10, map, {});
    EXPECT_FALSE(refused.first);
    EXPECT_THAT(refused.second, StartsWith("代理错误: "));
}

TEST(TestConnection, ATargetThatNeverAcceptsIsAConnectTimeout) {
    // A listener whose queue is full drops further connection attempts, so
    // they hang until the time limit.
    std::uint16_t port = 0;
    // A backlog of 0 asks for the shortest possible queue, and nothing in this test ever calls
    // accept to empty it.
    const int fd = listen_on_loopback(0, port);
    const sockaddr_in addr = loopback_address(port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking sockets let connect return at once. With blocking ones the loop itself
        // would hang on the first filler that finds the queue full.
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    // Once the first filler's handshake is done the queue is full.
    pollfd connected{fillers[0], POLLOUT, 0};
    // Without this wait the connection under test could be quicker than the fillers, take the free
    // place and fail in a different way.
    ASSERT_EQ(::poll(&connected, 1, 10000), 1);

    const auto result = test_connection(local(port), 1, {}, {});

    // The full text is compared here: a timeout while connecting has its own message, unlike the
    // silent server above, which had accepted the connection.
    EXPECT_THAT(result, Pair(false, "连接超时，请检查网络或代理设置"));
    for (int c : fillers) ::close(c);
    ::close(fd);
}

// A label longer than 63 characters: the lookup fails on this machine at
// once, without asking any name server.
const std::string kUnresolvable = std::string(64, 'x') + ".test";

struct LookupCase {
    const char* name;
    const char* proxy_scheme;  // nullptr: no proxy
    // The target's name cannot be resolved in any of the cases. This flag only decides whether the
    // proxy's host is unresolvable as well or is the running SocksProxy.
    bool proxy_unresolvable;   // the proxy's own name, not the target's
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure reports
// instead of the raw bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class UnresolvableName : public ::testing::TestWithParam<LookupCase> {};

// With socks5:// curl looks the target's name up itself; only with socks5h://
// is the lookup, and its failure, the proxy's.
TEST_P(UnresolvableName, IsAProxyErrorOnlyWhenTheProxyLookedItUp) {
    const LookupCase& c = GetParam();
    SocksProxy proxy;
    ProxyMap map;
    if (c.proxy_scheme) {
        // The port 1080 is never reached, because the lookup of the host before it fails first.
        const std::string proxy_host = c.proxy_unresolvable ? kUnresolvable + ":1080" : proxy.address();
        map = {{"https", c.proxy_scheme + proxy_host}};
    }
    const auto result = test_connection("https://" + kUnresolvable + "/", 5, map, {});
    EXPECT_FALSE(result.first);
    EXPECT_THAT(result.second, StartsWith(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Lookups, UnresolvableName,
                         ::testing::Values(LookupCase{"direct", nullptr, false, "连接错误: "},
                                           LookupCase{"socks5_looks_up_here", "socks5://", false, "连接错误: "},
                                           LookupCase{"socks5h_proxy_looks_up", "socks5h://", false, "代理错误: "},
                                           LookupCase{"proxy_name_unknown", "socks5://", true, "代理错误: "}));

TEST(TestSocksProxy, ConnectsThroughAWorkingProxyAndReportsEveryFailure) {
    TestServer server;
    SocksProxy proxy;
    const auto options = server.transfer_options();

    EXPECT_THAT(test_socks_proxy("127.0.0.1", proxy.port(), options), Pair(true, "SOCKS代理连接成功"));

    const auto nothing_there = test_socks_proxy("127.0.0.1", unused_port(), options);
    EXPECT_FALSE(nothing_there.first);
    EXPECT_THAT(nothing_there.second, StartsWith("SOCKS代理测试失败: "));

    // Here the TCP connection succeeds and the failure comes from the reply, which is no SOCKS5
    // handshake.
    ChattyListener not_socks;
    const auto wrong_protocol = test_socks_proxy("127.0.0.1", not_socks.port(), options);
    EXPECT_FALSE(wrong_protocol.first);
    EXPECT_THAT(wrong_protocol.second, StartsWith("SOCKS代理测试失败: "));

    // The ports just outside 1 to 65535, and a negative one. Cut down to 16 bits, 65536 would
    // become 0 and -1 would become 65535, so the parameter has to be checked at its full width.
    for (long long port : {0LL, -1LL, 65536LL}) {
        const auto impossible = test_socks_proxy("127.0.0.1", port, options);
        EXPECT_FALSE(impossible.first) << port;
        EXPECT_THAT(impossible.second, StartsWith("SOCKS代理测试失败: "));
    }

    // The proxy is there but cannot reach the hub.
    TransferOptions nowhere;
    // curl reads this entry as host:port:new host:new port, so a request for the hub on port 443
    // is sent to a loopback port where nobody listens. The handshake with the proxy works and its
    // onward connection is refused.
    nowhere.connect_to.push_back(std::string(HUB_HOST) + ":443:127.0.0.1:" + std::to_string(unused_port()));
    const auto unreachable = test_socks_proxy("127.0.0.1", proxy.port(), nowhere);
    EXPECT_FALSE(unreachable.first);
    EXPECT_THAT(unreachable.second, StartsWith("SOCKS代理测试失败: "));
}

}  // namespace
