#include "session/ledger_import.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <set>

#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "session/download_book.h"

namespace fs = std::filesystem;

namespace {

// No fingerprint gives no identity, and the row's checkpoint then becomes 0.
std::optional<FileIdentity> identity_of(const std::optional<FileFingerprint>& print) {
    if (!print) return std::nullopt;
    // Earlier versions kept no device: 0 matches any.
    return FileIdentity{0, print->inode, print->size, print->mtime_ns};
}

std::optional<LedgerState> state_of_history(const std::string& status) {
    if (status == "completed") return LedgerState::complete;
    if (status == "downloading") return LedgerState::writing;
    if (status == "paused") return LedgerState::paused;
    if (status == "error") return LedgerState::failed;
    if (status == "stopped") return LedgerState::stopped;
    return std::nullopt;  // "removed": nothing of it stands any more
}

// Normalized because the result is compared as text: "/d/./x.bin" and "/d/x.bin" must give one
// row, not two.
std::string path_of(const std::string& folder, const std::string& name) {
    return (fs::path(record_folder(folder)) / name).lexically_normal().string();
}

}  // namespace

std::vector<LedgerRow> rows_from_records(const std::vector<UnfinishedRecord>& unfinished,
                                         const std::vector<HistoryRecord>& history) {
    std::vector<LedgerRow> rows;
    std::set<std::string> seen;
    for (const UnfinishedRecord& record : unfinished) {
        if (record.filename.empty()) continue;
        LedgerRow row;
        row.path = path_of(record.save_path, record.filename);
        if (!seen.insert(row.path).second) continue;
        row.address = typed_address(record);
        row.fetched_url = record.url;
        row.etag = record.etag;
        row.last_modified = record.last_modified;
        row.total_size = record.total_size;
        row.sha256_expected = record.sha256;
        row.state = LedgerState::paused;
        row.legacy = record.is_legacy;
        row.identity = identity_of(record.fingerprint);
        if (record.replacing) {
            // The replacement in the making sat under a hidden name.
            const fs::path target(row.path);
            const fs::path staged = target.parent_path() / ("." + target.filename().string() + ".quorlin-new");
            const std::string part = row.path + ".part";
            std::error_code error;
            if (!fs::exists(fs::symlink_status(part, error)) && identity_at(staged.string()))
                std::rename(staged.c_str(), part.c_str());
            row.identity = identity_at(part);
            // The user said to replace the file that stands there.
            row.replaces = identity_at(row.path);
        }
        row.checkpoint = row.identity ? row.identity->size : 0;
        row.updated = record.timestamp;
        rows.push_back(std::move(row));
    }
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        const HistoryRecord& record = *it;
        // Without a folder a record cannot say which file it speaks of.
        if (record.filename.empty() || record.save_path.empty()) continue;
        const std::string path = path_of(record.save_path, record.filename);
        if (!seen.insert(path).second) continue;
        const auto state = state_of_history(record.status);
        if (!state) continue;
        LedgerRow row;
        row.path = path;
        row.address = record.url;
        row.fetched_url = record.url;
        row.etag = record.etag;
        row.last_modified = record.last_modified;
        row.state = *state;
        row.legacy = record.is_legacy;
        row.identity = identity_of(record.fingerprint);
        row.checkpoint = row.identity ? row.identity->size : 0;
        if (*state == LedgerState::complete && row.identity) row.total_size = row.identity->size;
        row.updated = record.timestamp;
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// The first name beside `path` that nothing stands at: "{path}.damaged",
// "{path}.damaged (1)", ...
std::string free_name_beside(const std::string& path, const std::string& suffix) {
    std::error_code error;
    for (int n = 0;; ++n) {
        const std::string name = path + suffix + (n == 0 ? "" : " (" + std::to_string(n) + ")");
        if (!std::filesystem::exists(std::filesystem::symlink_status(name, error))) return name;
    }
}

// A damaged database goes aside with its journal files, whole, so nothing
// in it is lost to whoever wants to look; a new one takes its name.
std::optional<std::string> set_aside(const std::string& db) {
    const std::string aside = free_name_beside(db, ".damaged");
    if (::rename(db.c_str(), aside.c_str()) != 0) return std::nullopt;
    for (const char* journal : {"-wal", "-shm"}) {
        const std::string from = db + journal;
        if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), (aside + journal).c_str());
    }
    return aside;
}

}  // namespace

std::unique_ptr<FileLedger> open_ledger(const ConfigManager& config, std::string& warning) {
    const std::string path = ledger_path_beside(config.config_file());
    std::unique_ptr<FileLedger> ledger;
    try {
        ledger = std::make_unique<FileLedger>(path);
    } catch (const LedgerError& e) {
        // A damaged one kept in use would leave every later run without
        // what this run learns: it makes way for a new one, which takes in
        // the settings file's records below.
        if (e.is_damaged()) {
            if (const auto aside = set_aside(path)) {
                try {
                    ledger = std::make_unique<FileLedger>(path);
                    warning = std::string(e.what()) + "；已把它另存为 " + *aside +
                              " 并新建了下载记录，之前的下载以配置文件中的记录为准";
                } catch (const LedgerError&) {
                }
            }
        }
        if (!ledger) {
            // Downloads still work; only what this run learns is not kept.
            warning = std::string(e.what()) + "；本次运行的下载记录只保存在内存中";
            ledger = std::make_unique<FileLedger>(":memory:");
        }
    }
    // Rows already in the ledger are never overwritten.
    try {
        ledger->import_missing(rows_from_records(config.get_unfinished_downloads(), config.get_download_history()));
    } catch (const LedgerError& e) {
        warning = e.what();
    }
    return ledger;
}

std::unique_ptr<FileLedger> look_at_ledger(const ConfigManager& config, const std::string& folder) {
    auto copy = std::make_unique<FileLedger>(":memory:");
    const std::string path = ledger_path_beside(config.config_file());
    std::error_code missing;
    try {
        if (std::filesystem::exists(path, missing)) {
            const FileLedger ledger(path);
            for (const LedgerRow& row : ledger.rows_below(folder)) copy->put(row);
        }
        // A replacement an earlier version left under its hidden name would
        // be moved to its .part name on the way in: that one waits for a run.
        std::vector<UnfinishedRecord> unfinished = config.get_unfinished_downloads();
        std::erase_if(unfinished, [](const UnfinishedRecord& record) { return record.replacing; });
        copy->import_missing(rows_from_records(unfinished, config.get_download_history()));
    } catch (const LedgerError&) {
        // Nothing known: every file is judged by what stands on disk.
    }
    return copy;
}

namespace {

using json = nlohmann::ordered_json;

std::string text_of(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace); }

// A stored record that does not parse is left out, as the settings file's
// reader leaves out what is not a record.
std::optional<json> parsed(const std::string& body) {
    auto record = json::parse(body, nullptr, false);
    if (record.is_discarded()) return std::nullopt;
    return record;
}

}  // namespace

LedgerLists::Known& LedgerLists::known_at(const std::string& key, std::optional<std::int64_t> version,
                                          const std::function<std::vector<FileLedger::ListRecord>()>& records) const {
    Known& known = known_[key];
    if (known.version != version) {
        known.version = version;
        known.records.clear();
        if (version) {
            for (const FileLedger::ListRecord& stored : records()) {
                if (auto record = parsed(stored.body)) known.records.push_back({stored.seq, std::move(*record)});
            }
        }
    }
    return known;
}

std::optional<json> LedgerLists::read(const std::string& key) const {
    try {
        std::lock_guard lock(mutex_);
        // Only a list another process changed is read and parsed again.
        const auto version = ledger_.list_version(key);
        std::optional<FileLedger::StoredList> stored;
        const Known& known = known_at(key, version, [&] {
            stored = ledger_.list(key);
            return stored ? stored->records : std::vector<FileLedger::ListRecord>{};
        });
        if (!known.version) return std::nullopt;
        json list = json::array();
        for (const auto& [seq, record] : known.records) list.push_back(record);
        return list;
    } catch (const LedgerError&) {
        std::lock_guard lock(mutex_);
        known_.erase(key);
        return std::nullopt;
    }
}

template <typename Edit>
std::optional<bool> LedgerLists::edit(const std::string& key, Edit&& edit) {
    std::lock_guard lock(mutex_);
    bool changed = false;
    try {
        const auto version = ledger_.edit_list(key, [&](FileLedger::ListEdit& stored) {
            Known& known = known_at(key, stored.version(), [&] { return stored.records(); });
            changed = edit(known, stored);
            return changed;
        });
        if (changed) known_[key].version = version;
        return changed;
    } catch (const LedgerError&) {
        // What the cache holds may be ahead of what was stored.
        known_.erase(key);
        return std::nullopt;
    } catch (...) {
        known_.erase(key);
        throw;
    }
}

std::optional<json> LedgerLists::adopt(const std::string& key, const json& list) {
    const auto stored = edit(key, [&](Known& known, FileLedger::ListEdit& edit) {
        if (known.version) return false;
        if (list.is_array()) {
            for (const json& record : list) known.records.push_back({edit.append(text_of(record)), record});
        }
        return true;
    });
    if (!stored) return std::nullopt;
    return read(key);
}

std::optional<bool> LedgerLists::upsert(const std::string& key, const Matches& matches, const Fill& fill, bool append,
                                        size_t cap) {
    return edit(key, [&](Known& known, FileLedger::ListEdit& edit) {
        for (auto& [seq, record] : known.records) {
            if (!matches(record)) continue;
            fill(record);
            edit.replace(seq, text_of(record));
            return true;
        }
        if (!append) return false;
        json record = json::object();
        fill(record);
        const std::int64_t seq = edit.append(text_of(record));
        known.records.push_back({seq, std::move(record)});
        while (cap > 0 && known.records.size() > cap) {
            edit.remove(known.records.front().first);
            known.records.erase(known.records.begin());
        }
        return true;
    });
}

std::optional<bool> LedgerLists::remove(const std::string& key, const Matches& matches) {
    return edit(key, [&](Known& known, FileLedger::ListEdit& edit) {
        if (!matches) {
            // Cleared: stored as an empty list from now on.
            edit.remove_all();
            known.records.clear();
            return true;
        }
        const size_t before = known.records.size();
        std::erase_if(known.records, [&](const auto& entry) {
            if (!matches(entry.second)) return false;
            edit.remove(entry.first);
            return true;
        });
        return known.records.size() != before;
    });
}
