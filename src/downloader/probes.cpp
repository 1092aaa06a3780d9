#include "downloader/probes.h"

#include <exception>

#include "downloader/quorlin_downloader.h"

std::pair<bool, std::string> test_connection(const std::string& url, int timeout, const ProxyMap& proxies,
                                             const TransferOptions& options) {
    try {
        const std::string target = url.empty() ? hub_home_url() : url;
        HttpSession session(options);
        session.set_url(target);
        session.set_proxies(proxies, target);
        session.set_timeout(std::chrono::seconds(timeout > 0 ? timeout : 1));
        session.on_body = [](const char*, size_t) { return true; };
        session.perform();
        return {true, "连接成功 (状态码: " + std::to_string(session.response_code()) + ")"};
    } catch (const HttpError& e) {
        switch (e.kind) {
            case FailureKind::proxy: return {false, std::string("代理错误: ") + e.what()};
            case FailureKind::connect_timeout: return {false, "连接超时，请检查网络或代理设置"};
            case FailureKind::connect: return {false, std::string("连接错误: ") + e.what()};
            case FailureKind::other: break;
        }
        return {false, std::string("错误: ") + e.what()};
    } catch (const std::exception& e) {
        return {false, std::string("错误: ") + e.what()};
    }
}

std::pair<bool, std::string> test_socks_proxy(const std::string& proxy_addr, long long proxy_port,
                                              const TransferOptions& options) {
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
        session.perform();
        return {true, "SOCKS代理连接成功"};
    } catch (const std::exception& e) {
        return {false, std::string("SOCKS代理测试失败: ") + e.what()};
    }
}
