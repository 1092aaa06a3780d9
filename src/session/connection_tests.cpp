#include "session/connection_tests.h"

#include <exception>

#include "config_manager/config_manager.h"
#include "downloader/address_rules.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "session/proxy_input.h"

std::pair<bool, std::string> test_connection(const std::string& url, int timeout, const ProxyMap& proxies,
                                             const TransferOptions& options, const KeepGoing& keep_going) {
    try {
        const std::string target = url.empty() ? hub_home_url() : url;
        HttpSession session(options);
        session.set_url(target);
        session.set_proxies(proxies, target);
        session.set_timeout(std::chrono::seconds(timeout > 0 ? timeout : 1));
        session.keep_going = keep_going;
        session.on_body = [](const char*, size_t) { return true; };
        session.perform();
        return {true, "连接成功 (状态码: " + std::to_string(session.response_code()) + ")"};
    } catch (const HttpError& e) {
        // The prefix says which side failed; the rest is the user's reason.
        const std::string reason = failed_outcome(e).reason;
        switch (e.kind) {
            case FailureKind::proxy:
                return {false, "代理错误: " + (e.proxy_reason.empty() ? reason : e.proxy_reason)};
            case FailureKind::connect_timeout: return {false, "连接超时，请检查网络或代理设置"};
            case FailureKind::connect: return {false, "连接错误: " + reason};
            case FailureKind::other: break;
        }
        return {false, "错误: " + reason};
    } catch (const std::exception& e) {
        return {false, "错误: " + failed_outcome(e).reason};
    }
}

std::pair<bool, std::string> test_socks_proxy(const std::string& proxy_addr, long long proxy_port,
                                              const TransferOptions& options, bool* proxy_answered,
                                              const KeepGoing& keep_going) {
    bool answered = false;
    if (!proxy_answered) proxy_answered = &answered;
    *proxy_answered = false;
    try {
        if (proxy_port < 1 || proxy_port > 65535) {
            return {false, "SOCKS代理测试失败: 端口号超出范围 (1-65535): " + std::to_string(proxy_port)};
        }
        const bool ipv6 = proxy_addr.find(':') != std::string::npos;
        const std::string host = ipv6 ? "[" + proxy_addr + "]" : proxy_addr;
        HttpSession session(options);
        // With CONNECT_ONLY curl stops right after the proxy's CONNECT to the
        // hub: no TLS handshake and no request. socks5h lets the proxy resolve
        // the hub's name, as it would for a download.
        session.set_url(std::string("http://") + HUB_HOST + ":443/");
        session.set_proxy_url("socks5h://" + host + ":" + std::to_string(proxy_port));
        session.set_timeout(std::chrono::seconds(5));
        session.set_connect_only();
        session.keep_going = keep_going;
        session.perform();
        *proxy_answered = true;
        return {true, "SOCKS代理连接成功"};
    } catch (const HttpError& e) {
        *proxy_answered = e.proxy_answered;
        return {false, "SOCKS代理测试失败: " + failed_outcome(e).reason};
    } catch (const std::exception& e) {
        return {false, "SOCKS代理测试失败: " + failed_outcome(e).reason};
    }
}

std::string connection_test_target(const QuorlinDownloader& engine) {
    const AddressRules rules = engine.address_rules();
    if (rules.use_mirror) {
        if (const std::string mirror = clean_mirror(rules.mirror_setting); !mirror.empty()) return "https://" + mirror;
    }
    return hub_home_url();
}

DirectVerdict run_direct_test(const TransferOptions& options, const TestLog& log, const std::string& target_url,
                              const KeepGoing& keep_going) {
    log(target_url == hub_home_url() ? "正在测试直连连接..." : "正在测试直连连接: " + target_url);
    const auto [ok, message] = test_connection(target_url, 10, {}, options, keep_going);
    log("直连测试: " + message);
    return {ok, message};
}

ProxyVerdict run_proxy_test(const std::string& proxy_address, const TransferOptions& options, const TestLog& log,
                            const std::string& target_url, const KeepGoing& keep_going) {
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
    const auto [socks_ok, socks_message] = test_socks_proxy(address->host, address->port, options, &verdict.proxy_answered, keep_going);
    verdict.socks_message = shown(socks_message);
    log("SOCKS测试: " + verdict.socks_message);
    // A request through a proxy that failed its own test fails with the
    // same proxy error: a second line would say nothing new.
    if (!socks_ok) return verdict;
    // socks5, not socks5h: this probe resolves the hub's name itself, so it
    // also shows whether local name lookup works.
    const std::string proxy_url = "socks5://" + proxy_address;
    const auto [http_ok, http_message] =
        test_connection(target_url, 10, {{"http", proxy_url}, {"https", proxy_url}}, options, keep_going);
    verdict.http_message = shown(http_message);
    log("代理连接测试: " + verdict.http_message);
    verdict.ok = socks_ok && http_ok;
    return verdict;
}
