#include "downloader/http/access_token.h"

#include <algorithm>
#include <cctype>

#include "downloader/http/parsed_url.h"

bool AccessToken::may_go_to(const std::string& url) const {
    if (token.empty() || explicit_scheme(url) != "https") return false;
    const auto parsed = ParsedUrl::parse(url);
    if (!parsed) return false;
    const std::string host = parsed->host();
    return !host.empty() && std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

std::optional<std::string> clean_access_token(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::string();
    const std::string token = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    const bool printable = std::all_of(token.begin(), token.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f;
    });
    if (!printable) return std::nullopt;
    return token;
}
