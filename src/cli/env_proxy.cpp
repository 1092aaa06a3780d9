/*
 * Turns a proxy variable into an address to use, a line saying why it was not used, or an empty
 * result when nothing is set. The value must pass a scheme check and then an address check; the
 * first that fails ends the lookup with its message.
 */
#include "cli/env_proxy.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "session/proxy_input.h"

namespace {

using quorlin::lower;

// What the line about an unused variable may show: no user name or password.
std::string without_credentials(const std::string& value) {
    const auto scheme_end = value.find("://");
    const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto at = value.rfind('@');
    if (at == std::string::npos || at < start) return value;
    return value.substr(0, start) + "***@" + value.substr(at + 1);
}

}  // namespace

EnvProxy proxy_from_environment(const GetEnv& get_env) {
    const char* name = "all_proxy";
    const char* raw = get_env(name);
    // An empty variable counts as unset, but an unusable all_proxy does not fall back to
    // ALL_PROXY.
    if (!raw || !*raw) {
        name = "ALL_PROXY";
        raw = get_env(name);
    }
    if (!raw || !*raw) return {};

    const std::string value = raw;
    const auto scheme_end = value.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : lower(value.substr(0, scheme_end));
    EnvProxy result;
    if (scheme != "socks5" && scheme != "socks5h") {
        result.ignored = std::string("忽略环境变量 ") + name + " 中的代理 " + without_credentials(value) +
                         "（只支持 socks5:// 和 socks5h://）";
        return result;
    }
    // The scheme check above rules out npos here. Both schemes are cut off, so they give the same
    // address.
    std::string address = value.substr(scheme_end + 3);
    while (!address.empty() && address.back() == '/') address.pop_back();
    const auto parsed = parse_proxy_address(address);
    const bool port_ok = parsed && parsed->port >= 1 && parsed->port <= 65535 &&
                         address.find(':') != std::string::npos;
    if (!port_ok || parsed->host.empty() || parsed->host.find('/') != std::string::npos) {
        result.ignored = std::string("忽略环境变量 ") + name + " 中的代理 " + without_credentials(value) +
                         "（需要 socks5://主机:端口 的形式）";
        return result;
    }
    result.address = address;
    return result;
}
