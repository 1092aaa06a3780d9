#include "session/model_listing.h"

#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

using json = nlohmann::ordered_json;

namespace {

// The length must match exactly, so an empty text fails too; both letter cases pass and lower()
// evens them out afterwards.
bool is_hex(const std::string& text, size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// A path as a line of text can show it: a listing must not be able to move
// the cursor or clear a terminal through our messages.
std::string shown(const std::string& path) {
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Works byte by byte, yet UTF-8 names stay whole: bytes of multi-byte characters are 0x80
        // or above and are not touched.
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return out;
}

// The reference points into `object`, so it may be used only while that JSON value lives.
const json& member(const json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) throw ListingError("模型文件列表无法使用: " + where + "缺少 \"" + key + "\"");
    return *it;
}

// Every member the object misses, named together: a listing of another
// format usually misses several, and one at a time would hide the rest.
void require_members(const json& object, std::initializer_list<const char*> keys, const std::string& where) {
    std::string missing;
    for (const char* key : keys) {
        if (object.contains(key)) continue;
        missing += (missing.empty() ? "" : "、") + std::string("\"") + key + "\"";
    }
    if (!missing.empty()) throw ListingError("模型文件列表无法使用: " + where + "缺少 " + missing);
}

std::string text_member(const json& object, const char* key, const std::string& where) {
    const json& value = member(object, key, where);
    if (!value.is_string()) throw ListingError("模型文件列表无法使用: " + where + "\"" + key + "\" 不是文本");
    return value.get<std::string>();
}

}  // namespace

std::string unsafe_path_reason(const std::string& path) {
    if (path.empty()) return "路径为空";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return "路径含有控制字符";
    }
    if (path.find('\\') != std::string::npos) return "路径含有反斜杠 \\";
    if (path.front() == '/') return "路径是绝对路径";
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        // Empty segments also cover a trailing slash: "a/" gives "a" and then "", which is refused
        // just like "a//b".
        const std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.empty()) return "路径中有空的部分 (//)";
        if (segment == "..") return "路径含有 ..，会指向模型文件夹之外";
        if (segment == ".") return "路径含有 . 这样的部分";
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

ModelListing parse_model_listing(const std::string& text) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception&) {
        throw ListingError("模型文件列表无法使用: 服务器的应答不是有效的 JSON");
    }
    if (!root.is_object()) throw ListingError("模型文件列表无法使用: 应答不是 JSON 对象");
    require_members(root, {"id", "revision", "commit", "files"}, "");
    ModelListing listing;
    listing.id = text_member(root, "id", "");
    listing.revision = text_member(root, "revision", "");
    listing.commit = text_member(root, "commit", "");
    if (!is_hex(listing.commit, 40))
        throw ListingError("模型文件列表无法使用: 版本号 \"" + shown(listing.commit) + "\" 不是 40 位十六进制数字");
    listing.commit = lower(listing.commit);
    const json& files = member(root, "files", "");
    if (!files.is_array()) throw ListingError("模型文件列表无法使用: \"files\" 不是数组");

    std::set<std::string> seen;
    size_t index = 0;
    for (const json& file : files) {
        ++index;
        const std::string where = "第 " + std::to_string(index) + " 个文件";
        if (!file.is_object()) throw ListingError("模型文件列表无法使用: " + where + "不是 JSON 对象");
        require_members(file, {"path", "size"}, where + " ");
        const std::string path = text_member(file, "path", where + " ");
        const std::string named = where + " (" + shown(path) + ") ";
        const json& size = member(file, "size", named);
        // A size the file system cannot hold, a fraction or a negative number
        // says the listing is not what it claims to be: nothing of it is used.
        if (!size.is_number_integer() ||
            (size.is_number_unsigned() && size.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) ||
            (!size.is_number_unsigned() && size.get<std::int64_t>() < 0)) {
            throw ListingError("模型文件列表无法使用: " + named + "的大小 " + size.dump() + " 不是有效的字节数");
        }
        ListedFile listed;
        listed.path = path;
        listed.size = size.is_number_unsigned() ? static_cast<std::int64_t>(size.get<std::uint64_t>())
                                                : size.get<std::int64_t>();
        if (const auto digest = file.find("sha256"); digest != file.end() && !digest->is_null()) {
            if (!digest->is_string() || !is_hex(digest->get<std::string>(), 64))
                throw ListingError("模型文件列表无法使用: " + named + "的 SHA-256 不是 64 位十六进制数字");
            listed.sha256 = lower(digest->get<std::string>());
        }
        if (const std::string reason = unsafe_path_reason(path); !reason.empty()) {
            listing.refused.push_back({shown(path), reason});
            continue;
        }
        if (!seen.insert(path).second) {
            listing.refused.push_back({shown(path), "文件列表中重复出现的路径"});
            continue;
        }
        listing.files.push_back(std::move(listed));
    }
    // "a" and "a/b" cannot both be written: one name cannot be a file and a
    // folder at once. The file gives way, so the folder's files all come.
    std::set<std::string> folders;
    for (const ListedFile& file : listing.files) {
        for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1))
            folders.insert(file.path.substr(0, slash));
    }
    if (!folders.empty()) {
        std::erase_if(listing.files, [&](const ListedFile& file) {
            if (!folders.count(file.path)) return false;
            listing.refused.push_back({shown(file.path), "文件列表中还有 " + shown(file.path) +
                                                             "/ 之下的文件，同一个名称不能既是文件又是文件夹"});
            return true;
        });
    }
    return listing;
}
