#include "downloader/download_address.h"

#include <stdexcept>
#include <vector>

#include "common/text.h"
#include "downloader/address_rules.h"
#include "downloader/download_task.h"
#include "downloader/http/parsed_url.h"
#include "downloader/url_text.h"

namespace {

// Why an address (after the mirror rewrite) cannot be asked for, in Chinese;
// "" when its form is fine. Whether the host exists is the network's to say.
std::string address_problem(const std::string& url) {
    if (url.find_first_of(std::string(" \t\r\n\v\f\0", 7)) != std::string::npos) {
        // Words with a blank between them are not an address at all; an
        // address with a blank in its path may be a copied file name.
        if (explicit_scheme(url).empty()) return "这不是一个网址，应以 https:// 或 http:// 开头，后接主机名和文件路径";
        return "地址中不能有空格或控制字符（空格请写作 %20）";
    }
    if (!explicit_scheme(url).empty()) {
        if (!ParsedUrl::parse(url)) return "没有主机名，或主机名、端口无效";
        return "";
    }
    // Without a scheme only a host name with a dot (or an address) can be
    // meant; a single word is a typo, not a server.
    const auto parsed = ParsedUrl::parse("https://" + url);
    if (!parsed) return "应以 https:// 或 http:// 开头，后接主机名和文件路径";
    const std::string host = parsed->host();
    if (host.find('.') == std::string::npos && host.find(':') == std::string::npos && host != "localhost")
        return "应以 https:// 或 http:// 开头，后接主机名和文件路径";
    return "";
}

}  // namespace

std::optional<std::string> model_file_path(const std::string& address, const std::string& hub_host,
                                           const std::string& mirror_setting) {
    const std::string absolute = explicit_scheme(address).empty() ? "https://" + address : address;
    const auto parsed = ParsedUrl::parse(absolute);
    if (!parsed) return std::nullopt;
    const std::string host = parsed->host();
    if (host != quorlin::lower(hub_host) && host != mirror_host(mirror_setting)) return std::nullopt;

    const std::vector<std::string> segments = quorlin::split_on(quorlin::raw_path(absolute), '/');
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

std::string normal_address(const std::string& typed_in) {
    const std::string typed = quorlin::trim(typed_in);
    // A blank inside is for the checks to name; libcurl would take it.
    if (typed.find_first_of(std::string(" \t\r\n\v\f\0", 7)) != std::string::npos) return typed;
    const std::string scheme = explicit_scheme(typed);
    if (!scheme.empty() && scheme != "http" && scheme != "https") return typed;
    // Without a scheme, a host name (with a dot, or an address) is https;
    // a bare path is left for the mirror to place.
    if (scheme.empty() && !address_problem(typed).empty()) return typed;
    const auto parsed = ParsedUrl::parse(scheme.empty() ? "https://" + typed : typed);
    return parsed ? parsed->normal_text() : typed;
}

DownloadAddress read_download_address(const std::string& given, const AddressRules& rules) {
    DownloadAddress address;
    const std::string trimmed = quorlin::trim(given);
    const std::string given_scheme = explicit_scheme(trimmed);
    if (given_scheme.empty() || given_scheme == "http" || given_scheme == "https") {
        const auto parsed = ParsedUrl::parse(given_scheme.empty() ? "https://" + trimmed : trimmed);
        address.dropped_credentials = parsed && parsed->has_credentials();
    }
    const std::string typed = normal_address(trimmed);
    if (is_model_page(typed, rules.hub_host, rules.mirror_setting)) {
        // A list holds files; a model is chosen on its own, where its files
        // can be picked.
        throw std::invalid_argument("这是一个模型的页面地址，不是文件的：请单独输入它来选择模型的文件"
                                    "（quorlin-dl: -m 组织/模型），或给出某个文件的页面地址（形如 https://" +
                                    rules.hub_host + "/组织/模型/blob/main/文件名）");
    }
    address.typed = typed;
    address.fetched = address_with_mirror(typed, rules.hub_host, rules.mirror_setting, rules.use_mirror);
    const std::string scheme = explicit_scheme(address.fetched);
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
        throw std::invalid_argument("不支持的地址: \"" + scheme + "\" 协议的地址无法下载，只支持 http 和 https 地址");
    }
    if (const std::string problem = address_problem(address.fetched); !problem.empty())
        throw std::invalid_argument("下载地址格式不正确: " + problem);
    address.file_name = DownloadTask::_extract_filename(address.fetched);
    try {
        address.model_key = model_file_path(address.fetched, rules.hub_host, rules.mirror_setting);
    } catch (const std::invalid_argument& e) {
        address.model_key_problem = e.what();
    }
    return address;
}
