/*
 * Tests the target address directly and then, when a proxy address is given, through that proxy,
 * and folds the outcomes into exit status 0 or 1. Progress lines pass through log(), which writes
 * them to both the event log and the screen, while the closing verdicts go to the printer alone.
 * Both sinks are held by reference, so they must outlive the object.
 */
#include "cli/connection_check.h"

#include "config_manager/proxy_address.h"

#include "cli/event_log.h"
#include "cli/progress_printer.h"
#include "downloader/probes.h"
#include "downloader/quorlin_downloader.h"
#include "ui/connection_test.h"

ConnectionCheck::ConnectionCheck(EventLog& events, ProgressPrinter& printer, TransferOptions options,
                                 std::string target_url)
    : events_(events), printer_(printer), options_(std::move(options)), target_url_(std::move(target_url)) {}

int ConnectionCheck::run(const std::string& proxy_address) {
    const bool direct_ok = test_direct();
    if (proxy_address.empty()) {
        printer_.result("未设置代理，跳过代理测试（可用 --proxy HOST:PORT 指定）");
        return direct_ok ? 0 : 1;
    }
    const bool proxy_ok = test_proxy(proxy_address);
    // The proxy test has already run by now, whatever the direct one gave: a failed direct request
    // with a working proxy still ends in 1.
    return direct_ok && proxy_ok ? 0 : 1;
}

void ConnectionCheck::log(const std::string& message) {
    events_.add(message);
    printer_.result(message);
}

bool ConnectionCheck::test_direct() {
    log(target_url_ == hub_home_url() ? "正在测试直连连接..." : "正在测试直连连接: " + target_url_);
    const auto [ok, message] = test_connection(target_url_, 10, {}, options_);
    log("直连测试: " + message);
    printer_.result(ok ? "直连成功" : "直连失败。建议: 检查网络连接；尝试使用镜像地址 (--mirror)；配置SOCKS代理 (--proxy)");
    return ok;
}

bool ConnectionCheck::test_proxy(const std::string& typed_address) {
    const ProxyText typed = strip_proxy_scheme(typed_address);
    if (!typed.error.empty()) {
        log(typed.error);
        return false;
    }
    const std::string& proxy_address = typed.address;
    // A password typed into the address never reaches a log line or the screen.
    auto shown = [&](const std::string& text) { return redact_proxy_credentials(text, proxy_address); };
    log("正在测试代理连接: " + shown(proxy_address));
    const auto address = parse_proxy_address(proxy_address);
    if (!address) {
        log("代理地址格式错误");
        return false;
    }
    // A failed SOCKS probe does not end the test: the request through the proxy still runs, so
    // both results are logged before they are combined.
    const auto [socks_ok, socks_message] = test_socks_proxy(address->host, address->port, options_);
    log("SOCKS测试: " + shown(socks_message));
    // socks5, not socks5h: this probe resolves the hub's name itself, as the
    // window's does, so it also shows whether local name lookup works.
    const std::string proxy_url = "socks5://" + proxy_address;
    // The proxy is entered under both schemes, so it applies whether target_url_ is http or https.
    const auto [http_ok, http_message] =
        test_connection(target_url_, 10, {{"http", proxy_url}, {"https", proxy_url}}, options_);
    log("代理连接测试: " + shown(http_message));
    const bool ok = socks_ok && http_ok;
    printer_.result(ok ? "代理连接成功" : "代理连接失败。请检查: 代理服务器是否运行；代理地址和端口是否正确");
    return ok;
}
