/*
 * Checks and splits a proxy address typed by the user, and masks its password in text to be shown.
 * proxy_address_problem strips the scheme, lets parse_proxy_address separate host and port, and
 * then judges the range and the host name.
 */
#include "session/proxy_input.h"

#include <cctype>

#include "common/text.h"
#include "config_manager/proxy_address.h"

std::optional<ProxyAddress> parse_proxy_address(const std::string& address) {
    // The last colon is the port's, so "u:p@h:1080" keeps "u:p@h" as the host part.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return ProxyAddress{address, 1080};
    std::string port = address.substr(colon + 1);
    port = quorlin::trim(port);
    if (port.empty()) return std::nullopt;
    size_t pos = 0;
    bool negative = false;
    if (port[0] == '+' || port[0] == '-') {
        negative = port[0] == '-';
        pos = 1;
    }
    // At most 12 digits, so the sum below cannot overflow. A sign is accepted so that "-5" is
    // reported as out of range, not as no number.
    if (pos == port.size() || port.size() - pos > 12) return std::nullopt;
    long long value = 0;
    for (; pos < port.size(); ++pos) {
        if (!std::isdigit(static_cast<unsigned char>(port[pos]))) return std::nullopt;
        value = value * 10 + (port[pos] - '0');
    }
    return ProxyAddress{address.substr(0, colon), negative ? -value : value};
}

std::string redact_proxy_credentials(const std::string& text, const std::string& address) {
    const auto at = address.rfind('@');
    if (at == std::string::npos) return text;
    const std::string userinfo = address.substr(0, at);
    const auto colon = userinfo.find(':');
    // An empty password must stop here, as it would match at every position and the loop would not
    // end.
    if (colon == std::string::npos || colon + 1 >= userinfo.size()) return text;
    const std::string password = userinfo.substr(colon + 1);
    std::string out = text;
    for (size_t pos = 0; (pos = out.find(password, pos)) != std::string::npos;) {
        out.replace(pos, password.size(), "***");
        // Steps past the inserted stars; a password of "*" would otherwise match them again
        // forever.
        pos += 3;
    }
    return out;
}

std::string proxy_address_problem(const std::string& typed) {
    const std::string address_typed = quorlin::trim(typed);
    if (address_typed.empty()) return "";
    const ProxyText text = strip_proxy_scheme(address_typed);
    if (!text.error.empty()) return text.error;
    const std::string& address = text.address;
    const auto parsed = parse_proxy_address(address);
    const std::string form = "应为 主机:端口，例如 127.0.0.1:1080";
    if (!parsed) return "端口不是数字。" + form;
    if (parsed->port < 1 || parsed->port > 65535) return "端口必须在 1 到 65535 之间。" + form;
    // Drops any user and password before the host is judged.
    const std::string host = parsed->host.substr(parsed->host.rfind('@') == std::string::npos ? 0 : parsed->host.rfind('@') + 1);
    if (host.empty() || host.find_first_of(" \t/\\?#") != std::string::npos) return "主机名无效。" + form;
    return "";
}

std::string proxy_form_message() {
    return "代理地址格式错误\n\n应为 主机:端口，例如 127.0.0.1:1080（端口为 1 到 65535 的数字）";
}
