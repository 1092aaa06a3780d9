#include "downloader/model_address.h"

#include <stdexcept>
#include <vector>

#include "common/text.h"
#include "downloader/address_rules.h"
#include "downloader/http/parsed_url.h"
#include "downloader/url_text.h"

namespace {

// A revision goes into a query and names no folder; it only has to be one
// word a branch or tag name can be.
bool is_revision(const std::string& text) {
    if (text.empty() || text.size() > 255) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '\\') return false;
    }
    return true;
}

bool is_folder_segment(const std::string& segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '/') return false;
    }
    return true;
}

}  // namespace

std::string ModelRef::shown() const { return org + "/" + model + (revision.empty() ? "" : "@" + revision); }

bool is_model_name(const std::string& name) {
    if (name.empty() || name.size() > 96 || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain) return false;
    }
    return true;
}

std::optional<ModelRef> model_page(const std::string& url_in, const std::string& hub_host,
                                   const std::string& mirror_setting) {
    const std::string url = quorlin::trim(url_in);
    const std::string absolute = explicit_scheme(url).empty() ? "https://" + url : url;
    const std::string scheme = explicit_scheme(absolute);
    if (scheme != "https" && scheme != "http") return std::nullopt;
    const auto parsed = ParsedUrl::parse(absolute);
    if (!parsed) return std::nullopt;
    const std::string mirror = mirror_host(mirror_setting);
    if (parsed->host() != quorlin::lower(hub_host) && (mirror.empty() || parsed->host() != mirror)) return std::nullopt;

    std::vector<std::string> segments = quorlin::split_on(quorlin::raw_path(absolute), '/');
    if (!segments.empty() && segments.back().empty()) segments.pop_back();
    for (auto& segment : segments) segment = quorlin::percent_decode_utf8(segment);
    if (segments.size() != 2 && (segments.size() < 4 || segments[2] != "tree")) return std::nullopt;
    ModelRef model{segments[0], segments[1], "", ""};
    // Always https: the listing may carry the account's token. The port the
    // page named is kept.
    model.origin = "https://" + parsed->host() + (parsed->port().empty() ? "" : ":" + parsed->port());
    if (!is_model_name(model.org) || !is_model_name(model.model)) return std::nullopt;
    if (segments.size() >= 4) {
        model.revision = segments[3];
        if (!is_revision(model.revision)) return std::nullopt;
        for (size_t i = 4; i < segments.size(); ++i) {
            if (!is_folder_segment(segments[i])) return std::nullopt;
            model.folder += (model.folder.empty() ? "" : "/") + segments[i];
        }
    }
    return model;
}

ModelRef model_short_form(const std::string& text_in) {
    const std::string text = quorlin::trim(text_in);
    const auto at = text.find('@');
    // Without an @, `at` is npos and the name is the whole text. A second slash stays in the model
    // part, where is_model_name refuses it.
    const std::string name = text.substr(0, at);
    const auto slash = name.find('/');
    ModelRef model;
    if (slash != std::string::npos) {
        model.org = name.substr(0, slash);
        model.model = name.substr(slash + 1);
    }
    if (at != std::string::npos) model.revision = text.substr(at + 1);
    const bool names_ok = is_model_name(model.org) && is_model_name(model.model);
    // "org/model@" is an error and not a request for the default revision, so the test asks
    // whether an @ was found, not whether the revision is empty.
    if (!names_ok || (at != std::string::npos && !is_revision(model.revision))) {
        throw std::invalid_argument("不是模型名: \"" + text +
                                    "\"（应为 组织/模型 或 组织/模型@版本，名称只能含字母、数字、.、- 和 _）");
    }
    return model;
}

std::string percent_encode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE4 is negative and would index outside kHex; as
        // unsigned it gives E and 4, so "%E4".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

namespace {

// The page's own origin when it names a port, else the host given (the hub
// or the mirror, as the caller routes it).
std::string origin_for(const std::string& host, const ModelRef& model) {
    const std::string plain = "https://" + host;
    if (model.origin.empty() || model.origin == plain) return plain;
    // Only a port of the page's own changes where the request goes.
    const std::string page_host = model.origin.substr(std::string("https://").size());
    return page_host.rfind(host + ":", 0) == 0 ? model.origin : plain;
}

}  // namespace

std::string model_listing_address(const std::string& host, const ModelRef& model) {
    return origin_for(host, model) + "/api/models/" + model.org + "/" + model.model +
           "?revision=" + percent_encode(model.revision_or_main());
}

std::string model_file_address(const std::string& host, const ModelRef& model, const std::string& commit,
                               const std::string& path) {
    std::string encoded;
    for (const std::string& segment : quorlin::split_on(path, '/')) encoded += "/" + percent_encode(segment);
    return origin_for(host, model) + "/" + model.org + "/" + model.model + "/resolve/" + percent_encode(commit) + encoded;
}
