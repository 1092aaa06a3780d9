#include "downloader/http/access_token.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "downloader/http/parsed_url.h"

bool AccessToken::may_go_to(const std::string& url) const {
    // An empty token is refused here, so no caller needs to test for one first.
    if (token.empty() || explicit_scheme(url) != "https") return false;
    const auto parsed = ParsedUrl::parse(url);
    if (!parsed) return false;
    const std::string host = parsed->host();
    return !host.empty() && std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// Blank input passes the character check with nothing to test and gives an empty string, not
// nullopt.
std::optional<std::string> clean_access_token(const std::string& text) {
    const std::string token = quorlin::trim(text);
    const bool printable = std::all_of(token.begin(), token.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f;
    });
    if (!printable) return std::nullopt;
    return token;
}

std::string access_refusal(long status, const std::string& url, const AccessToken& token, bool sent,
                           const std::string& subject) {
    if (status != 401 && status != 403) return "";
    const auto parsed = ParsedUrl::parse(url);
    if (!parsed || std::find(token.hosts.begin(), token.hosts.end(), parsed->host()) == token.hosts.end()) return "";
    return sent ? "访问令牌无效或无权访问" + subject : "需要访问令牌";
}
