#include "downloader/http/parsed_url.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>

namespace {

using quorlin::lower;


// Addresses keep their text as typed: no dot segments removed, spaces and
// other schemes accepted, so that a rewrite changes only what it means to.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;

}  // namespace

struct ParsedUrl::Handle {
    CURLU* url = curl_url();
    ~Handle() { curl_url_cleanup(url); }

    // Gives "" both for an absent part and for a failed read. curl allocates the value, so it is
    // copied and then released with curl_free.
    std::string get(CURLUPart part) const {
        char* value = nullptr;
        if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return "";
        std::string out(value);
        curl_free(value);
        return out;
    }
    bool set(CURLUPart part, const std::string& value) {
        return curl_url_set(url, part, value.c_str(), kParseFlags) == CURLUE_OK;
    }
};

ParsedUrl::ParsedUrl(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// A moved-from object holds no handle, and the methods dereference it unchecked: only assign to it
// or destroy it.
ParsedUrl::ParsedUrl(ParsedUrl&&) noexcept = default;
ParsedUrl& ParsedUrl::operator=(ParsedUrl&&) noexcept = default;
ParsedUrl::~ParsedUrl() = default;

std::optional<ParsedUrl> ParsedUrl::parse(const std::string& url) {
    auto handle = std::make_unique<Handle>();
    if (!handle->url || !handle->set(CURLUPART_URL, url)) return std::nullopt;
    ParsedUrl parsed(std::move(handle));
    if (parsed.host().empty()) return std::nullopt;
    return parsed;
}

std::string ParsedUrl::host() const {
    std::string host = lower(handle_->get(CURLUPART_HOST));
    // Changes the copy only, so text() is unaffected: "Hub.Example." is compared as "hub.example".
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

std::string ParsedUrl::port() const { return handle_->get(CURLUPART_PORT); }

std::string ParsedUrl::path() const { return handle_->get(CURLUPART_PATH); }

bool ParsedUrl::set_host(const std::string& host) { return handle_->set(CURLUPART_HOST, host); }

bool ParsedUrl::set_port(const std::string& port) { return handle_->set(CURLUPART_PORT, port); }

bool ParsedUrl::set_path(const std::string& path) { return handle_->set(CURLUPART_PATH, path); }

std::string ParsedUrl::text() const { return handle_->get(CURLUPART_URL); }

bool ParsedUrl::has_credentials() const {
    return !handle_->get(CURLUPART_USER).empty() || !handle_->get(CURLUPART_PASSWORD).empty();
}

std::string ParsedUrl::normal_text() const {
    Handle copy;
    curl_url_cleanup(copy.url);
    copy.url = curl_url_dup(handle_->url);
    if (!copy.url) return text();
    curl_url_set(copy.url, CURLUPART_USER, nullptr, 0);
    curl_url_set(copy.url, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(copy.url, CURLUPART_OPTIONS, nullptr, 0);
    copy.set(CURLUPART_HOST, host());
    char* value = nullptr;
    if (curl_url_get(copy.url, CURLUPART_URL, &value, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || !value) return text();
    std::string out(value);
    curl_free(value);
    return out;
}

std::string explicit_scheme(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return "";
    const auto end = text.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-");
    if (end == std::string::npos || text[end] != ':') return "";
    const std::string scheme = lower(text.substr(0, end));
    // "host:port/path" has no scheme; libcurl itself reads "file:/x" as one.
    if (text.compare(end, 3, "://") == 0 || (scheme == "file" && text.compare(end, 2, ":/") == 0)) return scheme;
    return "";
}
