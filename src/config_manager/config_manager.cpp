#include "config_manager/config_manager.h"
#include "common/limits.h"
#include "config_manager/own_files.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/console.h"
#include "common/json_text.h"
#include "common/timestamp.h"
#include "common/unreadable_copy.h"
#include "config_manager/proxy_address.h"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kHistoryCap = 50;

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::current_path().string();
}

json make_default_config() {
    json doc = json::object();
    doc["download_path"] = (fs::path(home_folder()) / "Downloads" / "QuorlinModels").string();
    doc["use_mirror"] = false;
    doc["socks_proxy"] = "";
    doc["use_proxy"] = false;
    doc["proxy_mode"] = "global";
    doc["chunk_size"] = 8192;
    doc["max_retries"] = 3;
    doc["timeout"] = 30;
    doc["connections"] = 8;
    doc["max_active_downloads"] = 3;
    doc["model_folders"] = false;
    doc["access_token"] = "";
    doc["speed_limit_kbps"] = 0;
    doc["download_history"] = json::array();
    doc["unfinished_downloads"] = json::array();
    return doc;
}

// A hand-edited file may hold anything under a list key; only an array is a list.
json list_or_empty(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return json::array();
    return *it;
}

bool member_equals(const json& record, const char* member, const std::string& value) {
    if (!record.is_object()) return false;
    auto it = record.find(member);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::string string_member(const json& record, const char* member) {
    auto it = record.find(member);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `unreadable` tells apart a file that is there but cannot be used (whose
// bytes must not be lost at the next save) from no file at all. An empty
// file holds nothing worth keeping.
json load_document(const std::string& path, bool& unreadable) {
    json doc = ConfigManager::DEFAULT_CONFIG;
    unreadable = false;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return doc;
    const auto text = quorlin::read_whole_file(path);
    if (text && text->empty()) return doc;
    unreadable = true;
    if (!text) return doc;
    const auto tamed = quorlin::tame_json_text(*text);
    if (!tamed) return doc;
    // The parser rejects bytes that are not UTF-8 inside strings, and any
    // non-ASCII byte outside them is a syntax error anyway.
    json loaded = json::parse(*tamed, nullptr, /*allow_exceptions=*/false);
    if (loaded.is_discarded() || !loaded.is_object()) return doc;
    unreadable = false;
    for (auto& [key, value] : loaded.items()) doc[key] = value;
    return doc;
}

// "user:password@host:port", perhaps with a scheme in front. A user name
// alone is no secret.
bool carries_password(const json& proxy) {
    if (!proxy.is_string()) return false;
    std::string_view text = proxy.get_ref<const std::string&>();
    if (const size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
    const size_t at = text.rfind('@');
    if (at == std::string_view::npos) return false;
    const size_t colon = text.substr(0, at).find(':');
    return colon != std::string_view::npos && colon + 1 < at;
}

}  // namespace

const char* const ConfigManager::DEFAULT_MIRROR_URL = QUORLIN_MIRROR_HOST;
const json ConfigManager::DEFAULT_CONFIG = make_default_config();

ConfigManager::ConfigManager(std::string config_file)
    : config_file_(std::move(config_file)) {
    bool unreadable = false;
    config_ = std::make_unique<json>(load_document(config_file_, unreadable));
    keep_unreadable_ = unreadable;
    was_unreadable_ = unreadable;
    _auto_save = true;
}

ConfigManager::~ConfigManager() { behind_.reset(); }

void ConfigManager::write_behind(std::chrono::milliseconds gather) {
    behind_ = std::make_unique<quorlin::WriteBehind>(
        [this] {
            // Only the copy is taken under the lock: a thread that reads a
            // setting (the window's, for one) never waits for the disk.
            std::optional<SavedText> text;
            {
                auto guard = lock();
                text = text_to_save();
            }
            if (text) write_saved(*text);
        },
        gather);
}

void ConfigManager::flush() {
    if (behind_) behind_->flush();
}

json ConfigManager::load_config() const {
    bool unreadable = false;
    return load_document(config_file_, unreadable);
}

bool ConfigManager::save_config() {
    if (behind_) {
        behind_->request();
        return true;
    }
    auto guard = lock();
    return save_now();
}

bool ConfigManager::save_now() {
    const auto text = text_to_save();
    return text && write_saved(*text);
}

std::optional<ConfigManager::SavedText> ConfigManager::text_to_save() {
    if (keep_unreadable_) {
        // Without the copy the save would wipe out the user's history and
        // unfinished downloads for good, so no copy means no save.
        std::string error;
        const auto copy = quorlin::keep_unreadable_copy(config_file_, error);
        if (!copy) {
            quorlin::print_line("保存配置失败: 无法另存无法读取的原配置文件: " + error);
            return std::nullopt;
        }
        keep_unreadable_ = false;
        notice("配置文件无法读取，原文件已另存为: " + *copy);
    }
    // What the shared store holds now, the other front end's records included.
    refresh_lists();
    SavedText saved;
    saved.text = config_->dump(4, ' ', false, json::error_handler_t::replace);
    const auto proxy = config_->find("socks_proxy");
    saved.has_password = proxy != config_->end() && carries_password(*proxy);
    const auto token = config_->find("access_token");
    saved.has_token = token != config_->end() && token->is_string() && !token->get_ref<const std::string&>().empty();
    return saved;
}

bool ConfigManager::write_saved(const SavedText& saved) {
    bool narrowed = false;
    if (auto error = quorlin::write_file_atomically(config_file_, saved.text, saved.has_password || saved.has_token,
                                                    &narrowed)) {
        quorlin::print_line("保存配置失败: " + *error);
        return false;
    }
    if (narrowed) {
        std::error_code ec;
        auto guard = lock();
        notice(std::string("配置文件保存了") + (saved.has_password ? "代理密码" : "访问令牌") +
               "，已将其权限改为仅本人可读写: " + fs::absolute(quorlin::resolve_links(config_file_), ec).string());
    }
    return true;
}

void ConfigManager::set_notice_handler(NoticeHandler handler) {
    auto guard = lock();
    notice_handler_ = std::move(handler);
}

void ConfigManager::notice(const std::string& line) const {
    if (notice_handler_) {
        notice_handler_(line);
    } else {
        quorlin::print_line(line);
    }
}

json ConfigManager::get(const std::string& key) const { return get(key, json()); }

json ConfigManager::get(const std::string& key, const json& default_value) const {
    auto guard = lock();
    auto it = config_->find(key);
    return it == config_->end() ? default_value : *it;
}

void ConfigManager::set(const std::string& key, const json& value) {
    auto guard = lock();
    (*config_)[key] = value;
    if (_auto_save) save_config();
}

long long ConfigManager::get_int(const std::string& key, long long fallback) const {
    const json value = get(key);
    // Unsigned first: is_number_integer() holds for unsigned values too, and
    // get<long long>() would wrap a huge one to a negative number.
    if (value.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), LLONG_MAX));
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d != d) return fallback;
        if (d >= 9.0e18) return LLONG_MAX;
        if (d <= -9.0e18) return LLONG_MIN;
        return static_cast<long long>(d);
    }
    return fallback;
}

int ConfigManager::get_connections() const {
    const long long value = get_int("connections", quorlin::kDefaultConnections);
    return static_cast<int>(std::clamp<long long>(value, quorlin::kMinConnections, quorlin::kMaxConnections));
}

int ConfigManager::get_max_active_downloads() const {
    const long long value = get_int("max_active_downloads", quorlin::kDefaultActiveDownloads);
    return static_cast<int>(std::clamp<long long>(value, quorlin::kMinActiveDownloads, quorlin::kMaxActiveDownloads));
}

bool ConfigManager::get_model_folders() const { return typed<bool>("model_folders", false); }

template <typename T>
T ConfigManager::typed(const char* key, T fallback) const {
    const json value = get(key);
    if constexpr (std::is_same_v<T, bool>) {
        return value.is_boolean() ? value.get<bool>() : fallback;
    } else {
        return value.is_string() ? value.get<std::string>() : fallback;
    }
}

std::string ConfigManager::download_path_setting() const {
    return typed<std::string>("download_path", DEFAULT_CONFIG["download_path"].get<std::string>());
}

std::string ConfigManager::get_download_path() const {
    const std::string path = download_path_setting();
    if (path.empty()) {
        throw fs::filesystem_error("cannot create download folder", fs::path(path),
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    fs::create_directories(path);
    return path;
}

void ConfigManager::set_download_path(const std::string& path) { set("download_path", path); }

std::string ConfigManager::get_mirror_url() const { return DEFAULT_MIRROR_URL; }
bool ConfigManager::get_use_mirror() const { return typed("use_mirror", false); }
void ConfigManager::set_use_mirror(bool use) { set("use_mirror", use); }
std::string ConfigManager::get_socks_proxy() const { return typed<std::string>("socks_proxy", ""); }
void ConfigManager::set_socks_proxy(const std::string& proxy) { set("socks_proxy", proxy); }
bool ConfigManager::get_use_proxy() const { return typed("use_proxy", false); }
void ConfigManager::set_use_proxy(bool use) { set("use_proxy", use); }
std::string ConfigManager::get_proxy_mode() const { return typed<std::string>("proxy_mode", "global"); }
void ConfigManager::set_proxy_mode(const std::string& mode) { set("proxy_mode", mode); }

std::string proxy_problem(bool use_proxy, const std::string& address) {
    return use_proxy ? strip_proxy_scheme(address).error : "";
}

std::string ConfigManager::get_proxy_error() const {
    auto guard = lock();
    return proxy_problem(get_use_proxy(), get_socks_proxy());
}

std::string ConfigManager::get_access_token() const { return typed<std::string>("access_token", ""); }
void ConfigManager::set_access_token(const std::string& token) { set("access_token", token); }

long long ConfigManager::get_speed_limit_kbps() const {
    const long long value = get_int("speed_limit_kbps", 0);
    return value > 0 ? value : 0;
}

ProxyMap proxies_for(bool use_proxy, const std::string& address, const std::string& mode, bool for_download) {
    if (!use_proxy || address.empty()) return {};
    if (mode == "global" || (mode == "resolve_only" && !for_download)) {
        // An address of another scheme stays as typed, so that no request
        // goes out directly that the user meant for the proxy; the engine
        // refuses it before it asks (see proxy_problem).
        const std::string url = "socks5h://" + strip_proxy_scheme(address).address;
        return {{"http", url}, {"https", url}};
    }
    return {};
}

ProxyMap ConfigManager::get_proxies(bool for_download) const {
    auto guard = lock();
    return proxies_for(get_use_proxy(), get_socks_proxy(), get_proxy_mode(), for_download);
}

namespace {

std::int64_t whole_number_member(const json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return 0;
    const auto value = it->get<std::int64_t>();
    return value > 0 ? value : 0;
}

}  // namespace

namespace {

json fingerprint_json(const FileFingerprint& print) {
    json value = json::object();
    value["size"] = print.size;
    value["mtime_ns"] = print.mtime_ns;
    value["inode"] = print.inode;
    return value;
}

std::optional<FileFingerprint> fingerprint_member(const json& record) {
    auto it = record.find("fingerprint");
    if (it == record.end() || !it->is_object()) return std::nullopt;
    const auto size = it->find("size");
    const auto mtime = it->find("mtime_ns");
    const auto inode = it->find("inode");
    if (size == it->end() || mtime == it->end() || inode == it->end() || !size->is_number_integer() ||
        !mtime->is_number_integer() || !inode->is_number_unsigned())
        return std::nullopt;
    FileFingerprint print;
    print.size = size->get<std::int64_t>();
    print.mtime_ns = mtime->get<std::int64_t>();
    print.inode = inode->get<std::uint64_t>();
    return print;
}

// A record of this file: the same name in the same folder. A record without
// a folder was written before folders were kept and stands for the name
// anywhere; an empty `folder` asks for the name alone.
bool is_record_of(const json& record, const std::string& folder, const std::string& filename) {
    if (!member_equals(record, "filename", filename)) return false;
    const std::string recorded = string_member(record, "save_path");
    return folder.empty() || recorded.empty() || is_same_folder(recorded, folder);
}

}  // namespace

void ConfigManager::share_lists(SharedLists* shared) {
    auto guard = lock();
    if (!shared) {
        // The file keeps what the shared store last said.
        refresh_lists();
        shared_ = nullptr;
        return;
    }
    for (const char* key : {"download_history", "unfinished_downloads"}) {
        // The store takes this file's records only when it has none of its
        // own: they are records of an earlier version, or of a first run.
        const auto stored = shared->adopt(key, list_or_empty(*config_, key));
        // A store that cannot keep the lists is not used: they stay in the file.
        if (!stored) return;
        (*config_)[key] = *stored;
    }
    shared_ = shared;
}

void ConfigManager::refresh_lists() {
    if (!shared_) return;
    for (const char* key : {"download_history", "unfinished_downloads"}) {
        if (auto list = shared_->read(key)) (*config_)[key] = std::move(*list);
    }
}

json ConfigManager::current_list(const char* key) const {
    auto guard = lock();
    if (shared_) {
        if (auto list = shared_->read(key)) return std::move(*list);
    }
    auto it = config_->find(key);
    return it == config_->end() ? json() : *it;
}

namespace {

// The record edits on the file's own copy of a list, as the shared store
// makes them. Anything but a list of records is left as the user wrote it,
// unless a record is to be added.
bool upsert_in(json& list, const SharedLists::Matches& matches, const SharedLists::Fill& fill, bool append,
               size_t cap) {
    if (list.is_array()) {
        for (auto& record : list) {
            if (matches(record)) {
                fill(record);
                return true;
            }
        }
    }
    if (!append) return false;
    if (!list.is_array()) list = json::array();
    json record = json::object();
    fill(record);
    list.push_back(std::move(record));
    if (cap > 0 && list.size() > cap) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(cap));
    return true;
}

bool remove_in(json& list, const SharedLists::Matches& matches) {
    if (!matches) {
        // Cleared on the user's word, whatever stood there.
        const bool had = !(list.is_array() && list.empty());
        list = json::array();
        return had;
    }
    if (!list.is_array() || list.empty()) return false;
    const size_t before = list.size();
    json kept = json::array();
    for (auto& record : list) {
        if (!matches(record)) kept.push_back(std::move(record));
    }
    list = std::move(kept);
    return list.size() != before;
}

}  // namespace

bool ConfigManager::upsert_record(const char* key, const SharedLists::Matches& matches, const SharedLists::Fill& fill,
                                  bool append, size_t cap) {
    auto guard = lock();
    std::optional<bool> changed;
    if (shared_) changed = shared_->upsert(key, matches, fill, append, cap);
    if (!changed) {
        // No shared store, or it failed this once: the file's copy takes the
        // change, so nothing the user did is lost from this run's file. A
        // key the file lacks is only added when the change made something.
        if (const auto it = config_->find(key); it != config_->end()) {
            changed = upsert_in(*it, matches, fill, append, cap);
        } else if (json own; upsert_in(own, matches, fill, append, cap)) {
            (*config_)[key] = std::move(own);
            changed = true;
        }
    }
    // The file's copy of a shared list is read from the store as it is saved.
    const bool did = changed.value_or(false);
    if (did && _auto_save) save_config();
    return did;
}

bool ConfigManager::remove_records(const char* key, const SharedLists::Matches& matches) {
    auto guard = lock();
    std::optional<bool> changed;
    if (shared_) changed = shared_->remove(key, matches);
    if (!changed) {
        const auto it = config_->find(key);
        changed = it != config_->end() && remove_in(*it, matches);
    }
    // Most downloads end without a record of their own: rewriting the file
    // for nothing cost a write and a sync per file of a long list.
    const bool did = changed.value_or(false);
    if (did && _auto_save) save_config();
    return did;
}

void ConfigManager::add_download_history(const std::string& url, const std::string& filename,
                                         const std::string& status, const std::string& save_path,
                                         const std::optional<FileFacts>& facts) {
    auto write_facts = [&](json& record) {
        if (!facts) return;
        // null, not absent: the program did not write the file there, which a
        // record from before fingerprints cannot tell.
        record["fingerprint"] = facts->fingerprint ? fingerprint_json(*facts->fingerprint) : json(nullptr);
        if (!facts->etag.empty()) {
            record["etag"] = facts->etag;
        } else {
            record.erase("etag");
        }
        if (!facts->last_modified.empty()) {
            record["last_modified"] = facts->last_modified;
        } else {
            record.erase("last_modified");
        }
    };
    upsert_record(
        "download_history", [&](const json& record) { return is_record_of(record, save_path, filename); },
        [&](json& record) {
            record["url"] = url;
            // A new record's members in the order the settings file has always had them.
            if (!record.contains("filename")) record["filename"] = filename;
            record["status"] = status;
            record["timestamp"] = quorlin::now_timestamp();
            // Which folder's file the record speaks for: only a download's own
            // partial file may be resumed.
            if (!save_path.empty()) record["save_path"] = save_path;
            write_facts(record);
        },
        true, kHistoryCap);
}

void ConfigManager::add_download_history(const std::vector<HistoryNote>& notes) {
    // Under the store's lock as one: the other front end sees them together.
    auto guard = lock();
    for (const HistoryNote& note : notes)
        add_download_history(note.url, note.filename, note.status, note.save_path, note.facts);
}

std::vector<HistoryRecord> ConfigManager::get_download_history() const {
    std::vector<HistoryRecord> out;
    const json history = current_list("download_history");
    if (!history.is_array()) return out;
    for (const auto& record : history) {
        if (!record.is_object() || !record.contains("filename") || !record["filename"].is_string()) continue;
        out.push_back({string_member(record, "url"), string_member(record, "filename"),
                       string_member(record, "status"), string_member(record, "timestamp"),
                       string_member(record, "save_path"), fingerprint_member(record), !record.contains("fingerprint"),
                       string_member(record, "etag"), string_member(record, "last_modified")});
    }
    return out;
}

void ConfigManager::clear_download_history() { remove_records("download_history", {}); }

bool ConfigManager::remove_download_history(const std::string& save_path, const std::string& filename) {
    return remove_records("download_history",
                          [&](const json& record) { return is_record_of(record, save_path, filename); });
}

void ConfigManager::add_unfinished_download(const std::string& url, const std::string& filename,
                                            const std::string& save_path, const std::string& status,
                                            const std::string& original_url, const std::string& sha256,
                                            std::int64_t total_size, const std::string& etag,
                                            const std::string& last_modified, bool queued,
                                            const std::optional<FileFingerprint>& fingerprint, bool replacing) {
    auto write_tail = [&](json& record) {
        if (queued) {
            record["queued"] = true;
        } else {
            record.erase("queued");
        }
        record["fingerprint"] = fingerprint ? fingerprint_json(*fingerprint) : json(nullptr);
        if (replacing) {
            record["replacing"] = true;
        } else {
            record.erase("replacing");
        }
    };
    upsert_record(
        "unfinished_downloads", [&](const json& record) { return is_record_of(record, save_path, filename); },
        [&](json& record) {
            const bool is_new = record.empty();
            record["url"] = url;
            record["filename"] = filename;
            record["save_path"] = save_path;
            record["status"] = status;
            record["timestamp"] = quorlin::now_timestamp();
            // An existing record takes any given typed address, even one equal
            // to its url; only a new record leaves out a redundant one.
            if (!original_url.empty() && (!is_new || original_url != url)) record["original_url"] = original_url;
            // Only downloads with a known digest change the record's shape.
            if (!sha256.empty()) record["sha256"] = sha256;
            // Lets a restored row show its bar before the server is asked again.
            if (total_size > 0) record["total_size"] = total_size;
            if (!etag.empty()) record["etag"] = etag;
            if (!last_modified.empty()) record["last_modified"] = last_modified;
            write_tail(record);
        },
        true);
}

std::vector<UnfinishedRecord> ConfigManager::get_unfinished_downloads() const {
    std::vector<UnfinishedRecord> out;
    const json records = current_list("unfinished_downloads");
    if (!records.is_array()) return out;
    for (const auto& record : records) {
        if (!record.is_object()) continue;
        auto url = record.find("url");
        auto filename = record.find("filename");
        if (url == record.end() || !url->is_string() || filename == record.end() || !filename->is_string()) continue;
        out.push_back({url->get<std::string>(), filename->get<std::string>(), string_member(record, "save_path"),
                       string_member(record, "status"), string_member(record, "timestamp"),
                       string_member(record, "original_url"), string_member(record, "sha256"),
                       whole_number_member(record, "total_size"), string_member(record, "etag"),
                       string_member(record, "last_modified"),
                       record.value("queued", json(false)) == json(true), fingerprint_member(record),
                       !record.contains("fingerprint"), record.value("replacing", json(false)) == json(true)});
    }
    return out;
}

void ConfigManager::remove_unfinished_download(const std::string& save_path, const std::string& filename) {
    remove_records("unfinished_downloads",
                   [&](const json& record) { return is_record_of(record, save_path, filename); });
}

void ConfigManager::update_unfinished_download_status(const std::string& save_path, const std::string& filename,
                                                      const std::string& status) {
    upsert_record(
        "unfinished_downloads", [&](const json& record) { return is_record_of(record, save_path, filename); },
        [&](json& record) {
            record["status"] = status;
            record["timestamp"] = quorlin::now_timestamp();
        },
        false);
}

void ConfigManager::update_unfinished_fingerprint(const std::string& save_path, const std::string& filename,
                                                  const FileFingerprint& fingerprint) {
    upsert_record(
        "unfinished_downloads", [&](const json& record) { return is_record_of(record, save_path, filename); },
        [&](json& record) { record["fingerprint"] = fingerprint_json(fingerprint); }, false);
}

std::unique_lock<std::recursive_mutex> ConfigManager::lock() const { return std::unique_lock(mutex_); }
