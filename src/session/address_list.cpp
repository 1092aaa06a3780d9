#include "session/address_list.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>
#include <string_view>
#include <sstream>

#include "common/text.h"
#include "downloader/download_address.h"
#include "downloader/http/parsed_url.h"

namespace {

using quorlin::lower;
using quorlin::trim;

// Editors on some systems start a UTF-8 file with a byte order mark; it is
// no part of the first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Each line of the text, without its line break, in turn: a list of tens of
// thousands of addresses is read without a copy of itself.
template <typename Each>
void for_each_line(std::string_view text, Each&& each) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        each(std::string(line));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

const char* const kNotAddress = "不是下载地址";

// A relative path that stays inside its folder.
bool is_inside_path(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
        path.find('\0') != std::string::npos) {
        return false;
    }
    std::istringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        // An empty part comes from a doubled slash: "a//b" is refused just like "a/../b".
        if (part.empty() || part == "." || part == "..") return false;
    }
    // `getline` gives no empty part after a final slash, so "a/" passes the loop and has to be
    // caught here.
    return path.back() != '/';
}

bool is_sha256(const std::string& hex) {
    // `unsigned char` because `isxdigit` is undefined for the negative values a plain `char` may
    // hold.
    return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The same download asked for twice: once is what the list means.
void drop_repeats(AddressList& list) {
    std::unordered_map<std::string, size_t> first;  // address, out= and dir= -> index of the entry kept
    first.reserve(list.entries.size());
    size_t kept = 0;  // the entries kept move to the front, in order
    for (ListEntry& entry : list.entries) {
        // With or without "https://", a host in capitals: one download. A
        // note says it in that form too, so a user name and password in it
        // never reach the event log.
        const std::string address = normal_address(entry.address);
        const std::string key = address + '\n' + entry.out + '\n' + entry.dir;
        const auto [it, fresh] = first.emplace(key, kept);
        if (fresh) {
            if (&list.entries[kept] != &entry) list.entries[kept] = std::move(entry);
            ++kept;
            continue;
        }
        ListEntry& earlier = list.entries[it->second];
        const std::string where = "第 " + std::to_string(earlier.line) + " 行";
        if (!entry.sha256.empty() && !earlier.sha256.empty() && entry.sha256 != earlier.sha256) {
            list.problems.push_back({entry.line, address, "与" + where + "是同一个下载，但 sha256= 不同，这一行不下载"});
            continue;
        }
        if (earlier.sha256.empty()) earlier.sha256 = entry.sha256;
        list.notes.push_back({entry.line, address, "与" + where + "是同一个下载，只下载一次"});
    }
    list.entries.resize(kept);
    std::stable_sort(list.problems.begin(), list.problems.end(),
              [](const ListProblem& a, const ListProblem& b) { return a.line < b.line; });
}

}  // namespace

bool looks_like_address(const std::string& word, const std::vector<std::string>& bare_hosts) {
    const std::string scheme = explicit_scheme(word);
    if (scheme == "http" || scheme == "https") {
        const auto parsed = ParsedUrl::parse(word);
        return parsed && !parsed->host().empty();
    }
    // A word with some other scheme ends here and is not compared with the bare hosts.
    if (!scheme.empty()) return false;
    const auto slash = word.find('/');
    // Something must follow the slash: a listed host alone, or with just "/", is not an address.
    if (slash == std::string::npos || slash + 1 >= word.size()) return false;
    const std::string host = lower(word.substr(0, slash));
    return std::any_of(bare_hosts.begin(), bare_hosts.end(), [&](const std::string& h) { return lower(h) == host; });
}

AddressList parse_addresses(const std::string& text, const std::vector<std::string>& bare_hosts) {
    AddressList list;
    int number = 0;
    for_each_line(text, [&](const std::string& line) {
        ++number;
        // What is not an address on a line is told once, as written together.
        std::string rest;
        for (const std::string& word : words_of(line)) {
            if (looks_like_address(word, bare_hosts)) {
                list.entries.push_back({word, "", "", "", number});
            } else {
                rest += (rest.empty() ? "" : " ") + word;
            }
        }
        if (!rest.empty()) list.problems.push_back({number, rest, kNotAddress});
    });
    return list;
}

AddressList parse_input_list(const std::string& text, const std::vector<std::string>& bare_hosts) {
    AddressList list;
    bool have_entry = false;  // the last address line is still good
    bool after_bad = false;   // option lines below a refused address belong to it
    auto refuse_entry = [&] {
        if (have_entry) list.entries.pop_back();
        have_entry = false;
        after_bad = true;
    };
    int number = 0;
    for_each_line(text, [&](const std::string& raw) {
        ++number;
        const std::string line = trim(raw);
        if (line.empty() || line.front() == '#') return;
        const bool indented = raw.front() == ' ' || raw.front() == '\t';
        if (!indented) {
            have_entry = after_bad = false;
            if (words_of(line).size() != 1 || !looks_like_address(line, bare_hosts)) {
                list.problems.push_back({number, line, kNotAddress});
                after_bad = true;
                return;
            }
            list.entries.push_back({line, "", "", "", number});
            have_entry = true;
            return;
        }
        if (after_bad) return;
        if (!have_entry) {
            list.problems.push_back({number, line, "选项行前面没有下载地址"});
            return;
        }
        ListEntry& entry = list.entries.back();
        const auto eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        if (key == "out" && is_inside_path(value)) {
            entry.out = value;
        } else if (key == "dir" && !value.empty()) {
            entry.dir = value;
        } else if (key == "sha256" && is_sha256(value)) {
            entry.sha256 = lower(value);
        } else {
            std::string reason;
            if (key == "out") {
                reason = "out= 需要文件夹里的相对路径，不能为空、以 / 开头或含有 . 和 ..";
            } else if (key == "dir") {
                reason = "dir= 需要一个文件夹";
            } else if (key == "sha256") {
                reason = "sha256= 需要 64 位十六进制数字";
            } else {
                reason = "未知选项（只支持 out=、dir=、sha256=）";
            }
            list.problems.push_back({number, line, reason + "，地址 " + normal_address(entry.address) + " 不下载"});
            refuse_entry();
        }
    });
    drop_repeats(list);
    return list;
}

std::string problems_text(const std::vector<ListProblem>& problems) {
    std::string text;
    for (const ListProblem& p : problems) {
        // Breaks go between problems only, so there is no trailing newline and no problems give
        // "".
        if (!text.empty()) text += '\n';
        text += "第 " + std::to_string(p.line) + " 行: " + p.text + "（" + p.reason + "）";
    }
    return text;
}
