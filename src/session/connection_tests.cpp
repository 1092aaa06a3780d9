#include "session/connection_tests.h"

#include "config_manager/config_manager.h"
#include "downloader/address_rules.h"
#include "downloader/probes.h"
#include "downloader/quorlin_downloader.h"
#include "session/proxy_input.h"

std::string connection_test_target(const ConfigManager& config) {
    if (config.get_use_mirror()) {
        if (const std::string mirror = clean_mirror(config.get_mirror_url()); !mirror.empty()) return "https://" + mirror;
    }
    return hub_home_url();
}

DirectVerdict run_direct_test(const TransferOptions& options, const TestLog& log, const std::string& target_url) {
    log(target_url == hub_home_url() ? "正在测试直连连接..." : "正在测试直连连接: " + target_url);
    const auto [ok, message] = test_connection(target_url, 10, {}, options);
    log("直连测试: " + message);
    return {ok, message};
}

ProxyVerdict run_proxy_test(const std::string& proxy_address, const TransferOptions& options, const TestLog& log,
                            const std::string& target_url) {
    // A password typed into the address never reaches a log line or the screen.
    auto shown = [&](const std::string& text) { return redact_proxy_credentials(text, proxy_address); };
    log("正在测试代理连接: " + shown(proxy_address));
    ProxyVerdict verdict;
    const auto address = parse_proxy_address(proxy_address);
    if (!address) {
        log("代理地址格式错误");
        return verdict;
    }
    verdict.address_ok = true;
    const auto [socks_ok, socks_message] = test_socks_proxy(address->host, address->port, options, &verdict.proxy_answered);
    verdict.socks_message = shown(socks_message);
    log("SOCKS测试: " + verdict.socks_message);
    // A request through a proxy that failed its own test fails with the
    // same proxy error: a second line would say nothing new.
    if (!socks_ok) return verdict;
    // socks5, not socks5h: this probe resolves the hub's name itself, so it
    // also shows whether local name lookup works.
    const std::string proxy_url = "socks5://" + proxy_address;
    const auto [http_ok, http_message] =
        test_connection(target_url, 10, {{"http", proxy_url}, {"https", proxy_url}}, options);
    verdict.http_message = shown(http_message);
    log("代理连接测试: " + verdict.http_message);
    verdict.ok = socks_ok && http_ok;
    return verdict;
}
