/*
 * Rewrites addresses in two stages: a hub or mirror file page first becomes its download address,
 * then, with the mirror in use, a hub address gets the mirror's host. Each stage hands back the
 * text it was given when it cannot parse it or the host is not concerned, so callers get no error
 * to handle. The mirror setting goes through the same cleaning in each function, which lets them
 * compare hosts on equal terms.
 */
#include "downloader/address_rules.h"

#include <vector>

#include "common/text.h"
#include "downloader/http/parsed_url.h"
#include "downloader/url_text.h"

using quorlin::lower;
using quorlin::replace_all;
using quorlin::trim;

std::string clean_mirror(const std::string& mirror_setting) {
    std::string clean = replace_all(replace_all(trim(mirror_setting), "https://", ""), "http://", "");
    while (!clean.empty() && clean.back() == '/') clean.pop_back();
    return clean;
}

std::string mirror_host(const std::string& mirror_setting) {
    const auto parsed = ParsedUrl::parse("https://" + clean_mirror(mirror_setting));
    return parsed ? parsed->host() : "";
}

std::string normalize_address(const std::string& url, const std::string& hub_host, const std::string& mirror_setting) {
    const auto mirror = ParsedUrl::parse("https://" + clean_mirror(mirror_setting));
    const auto is_hub_or_mirror = [&](const std::string& host) {
        // The parsed host is compared with a lower-cased hub name, so a capital letter in the
        // setting does not matter.
        return host == lower(hub_host) || (mirror && host == mirror->host());
    };
    const auto resolve = [](const std::string& path) {
        return replace_all(replace_all(path, "/blob/main/", "/resolve/main/"), "/blob/master/", "/resolve/master/");
    };
    if (explicit_scheme(url).empty()) {
        // The hub's name typed without "https://" still names the hub, over
        // https (with or without a port): sent as plain http to its TLS
        // port, it would only get an error page.
        const auto with_scheme = ParsedUrl::parse("https://" + url);
        if (!with_scheme || !is_hub_or_mirror(with_scheme->host())) return url;
        // Goes one level deep only: with the scheme in front, the call takes the path below.
        return normalize_address("https://" + url, hub_host, mirror_setting);
    }
    auto parsed = ParsedUrl::parse(url);
    if (!parsed || !is_hub_or_mirror(parsed->host())) return url;
    const std::string path = parsed->path();
    const std::string resolved = resolve(path);
    // An address with nothing to rewrite goes back exactly as given, not as the parser would write
    // it out.
    if (resolved == path || !parsed->set_path(resolved)) return url;
    return parsed->text();
}

bool is_model_page(const std::string& url, const std::string& hub_host, const std::string& mirror_setting) {
    const auto parsed = ParsedUrl::parse(normalize_address(url, hub_host, mirror_setting));
    if (!parsed) return false;
    const auto mirror = ParsedUrl::parse("https://" + clean_mirror(mirror_setting));
    if (parsed->host() != lower(hub_host) && !(mirror && parsed->host() == mirror->host())) return false;
    std::vector<std::string> segments;
    const std::string path = parsed->path();
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = path.find('/', start);
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty pieces are dropped, so "/org/model/" counts two segments, the same as
        // "/org/model".
        if (!segment.empty()) segments.push_back(segment);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // "{org}/{model}", or one of its folders: "{org}/{model}/tree/{rev}[/…]".
    return segments.size() == 2 || (segments.size() >= 3 && segments[2] == "tree");
}

std::string address_with_mirror(const std::string& url_in, const std::string& hub_host,
                                const std::string& mirror_setting, bool use_mirror) {
    // Done before the mirror is considered, so a file page becomes a download address with the
    // mirror off too.
    const std::string url = normalize_address(url_in, hub_host, mirror_setting);
    if (!use_mirror) return url;
    const std::string mirror_clean = clean_mirror(mirror_setting);
    if (mirror_clean.empty()) return url;

    if (!explicit_scheme(url).empty()) {
        auto parsed = ParsedUrl::parse(url);
        const auto mirror = ParsedUrl::parse("https://" + mirror_clean);
        // Only the hub's own host is moved; an address already on the mirror, or on another
        // server, passes through.
        if (!parsed || !mirror || parsed->host() != lower(hub_host)) return url;
        if (!parsed->set_host(mirror->host())) return url;
        // A mirror setting with its own port brings it along; otherwise the
        // address keeps its port.
        if (!mirror->port().empty() && !parsed->set_port(mirror->port())) return url;
        return parsed->text();
    }
    // No scheme: the hub's name typed without "https://" stays the hub.
    const auto host_end = url.find_first_of("/?#");
    if (lower(url.substr(0, host_end)) == lower(hub_host))
        return mirror_clean + (host_end == std::string::npos ? "" : url.substr(host_end));
    if (url.rfind("http", 0) != 0) {
        const auto path_start = url.find_first_not_of('/');
        return "https://" + mirror_clean + "/" + (path_start == std::string::npos ? "" : url.substr(path_start));
    }
    return url;
}
