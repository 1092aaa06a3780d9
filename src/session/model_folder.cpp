#include "session/model_folder.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "common/text.h"
#include "downloader/address_rules.h"
#include "downloader/http/parsed_url.h"
#include "downloader/quorlin_downloader.h"
#include "downloader/url_text.h"

namespace {

using quorlin::lower;

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(by, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The path as written, before any clean-up of dot segments, so that what
// would climb out of the model folder is seen and refused.
std::string raw_path(const std::string& address) {
    std::string rest = address.substr(0, address.find_first_of("?#"));
    const auto scheme = rest.find("://");
    const size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto slash = rest.find('/', host_start);
    return slash == std::string::npos ? "" : rest.substr(slash + 1);
}


}  // namespace

std::optional<std::string> model_file_path(const std::string& address, const std::string& mirror_host) {
    const std::string absolute = explicit_scheme(address).empty() ? "https://" + address : address;
    const auto parsed = ParsedUrl::parse(absolute);
    if (!parsed) return std::nullopt;
    const std::string host = parsed->host();
    if (host != lower(HUB_HOST) && host != ::mirror_host(mirror_host)) return std::nullopt;

    const std::vector<std::string> segments = split(raw_path(absolute), '/');
    if (segments.size() < 5 || segments[2] != "resolve") return std::nullopt;
    std::string key;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i == 2 || i == 3) continue;  // "resolve" and the revision name no folder
        const std::string part = quorlin::percent_decode_utf8(segments[i]);
        if (part.empty() || part == "." || part == ".." || part.find_first_of("/\\") != std::string::npos) {
            throw std::invalid_argument("地址中的文件路径无效: \"" + address +
                                        "\"（路径不能为空，也不能含有 . 或 .. 这样的部分）");
        }
        key += (key.empty() ? "" : "/") + part;
    }
    return key;
}

std::string download_file_key(const QuorlinDownloader& engine, const std::string& address, const std::string& name,
                              bool model_folders) {
    if (model_folders) {
        const std::string mirror = engine.config.get_mirror_url();
        const std::string routed = address_with_mirror(address, HUB_HOST, mirror, engine.use_mirror());
        if (auto key = model_file_path(routed, mirror)) {
            if (name.empty()) return *key;
            // A name the user gave takes the file's place in its model's
            // folder: two models' renamed files stay apart as their own do.
            // A name already inside it stays (a key given back, on a retry
            // or from quorlin-dl's own check, is not nested again).
            const size_t org_end = key->find('/');
            const std::string folder = key->substr(0, key->find('/', org_end + 1)) + "/";
            return name.rfind(folder, 0) == 0 ? name : folder + name;
        }
    }
    if (!name.empty()) return name;
    return engine.task_filename(address);
}
