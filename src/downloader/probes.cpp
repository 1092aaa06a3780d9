/*
 * Two reachability checks for the user, each a single session whose outcome becomes a success flag
 * and a message. Both do their work inside a try block: a return from perform() counts as success,
 * and exceptions are turned into text through failed_outcome.
 */
#include "downloader/probes.h"

#include <exception>

#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"

std::pair<bool, std::string> test_connection(const std::string& url, int timeout, const ProxyMap& proxies,
                                             const TransferOptions& options) {
    try {
        const std::string target = url.empty() ? hub_home_url() : url;
        HttpSession session(options);
        session.set_url(target);
        session.set_proxies(proxies, target);
        // Zero or a negative timeout becomes one second.
        session.set_timeout(std::chrono::seconds(timeout > 0 ? timeout : 1));
        // The body is accepted and thrown away; returning true lets the transfer run to its end
        // instead of being aborted.
        session.on_body = [](const char*, size_t) { return true; };
        session.perform();
        // The status code is shown but not judged, so a 404 or 500 also counts as a connection.
        return {true, "连接成功 (状态码: " + std::to_string(session.response_code()) + ")"};
    } catch (const HttpError& e) {
        // The prefix says which side failed; the rest is the user's reason.
        const std::string reason = failed_outcome(e).reason;
        switch (e.kind) {
            case FailureKind::proxy:
                return {false, "代理错误: " + (e.proxy_reason.empty() ? reason : e.proxy_reason)};
            case FailureKind::connect_timeout: return {false, "连接超时，请检查网络或代理设置"};
            case FailureKind::connect: return {false, "连接错误: " + reason};
            // Kinds without a prefix of their own leave the switch for the general message below
            // it.
            case FailureKind::other: break;
        }
        return {false, "错误: " + reason};
    } catch (const std::exception& e) {
        return {false, "错误: " + failed_outcome(e).reason};
    }
}

std::pair<bool, std::string> test_socks_proxy(const std::string& proxy_addr, long long proxy_port,
                                              const TransferOptions& options, bool* proxy_answered) {
    bool answered = false;
    // Pointing at a local when the caller passed nothing lets the later writes go without a null
    // check.
    if (!proxy_answered) proxy_answered = &answered;
    *proxy_answered = false;
    try {
        // The port arrives as a long long, so a value such as 70000 is reported as typed instead
        // of being narrowed to another port.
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
