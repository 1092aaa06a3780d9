/*
 * Splits a typed proxy address at "://" and sorts what stands in front into no scheme, SOCKS5 or
 * another kind, which comes back with a message.
 */
#include "config_manager/proxy_address.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

ProxyText strip_proxy_scheme(const std::string& text) {
    const auto start = text.find_first_not_of(" \t");
    const auto mark = text.find("://");
    if (start == std::string::npos || mark == std::string::npos || mark < start) return {text, ""};
    std::string scheme = text.substr(start, mark - start);
    const bool is_scheme = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
    // Other characters before "://", such as "/" or "@", make it no scheme: the text stays as
    // typed.
    if (!is_scheme) return {text, ""};
    scheme = quorlin::lower(scheme);
    if (scheme == "socks5" || scheme == "socks5h") return {text.substr(mark + 3), ""};
    return {text, "不支持的代理协议 \"" + scheme + "\": 只能使用 SOCKS5 代理，请填写 主机:端口，或以 socks5:// 或 socks5h:// 开头"};
}
