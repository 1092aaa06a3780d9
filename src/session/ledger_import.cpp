#include "session/ledger_import.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "session/download_book.h"

namespace fs = std::filesystem;

namespace {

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

std::unique_ptr<FileLedger> open_ledger(const ConfigManager& config, std::string& warning) {
    std::unique_ptr<FileLedger> ledger;
    try {
        ledger = std::make_unique<FileLedger>(ledger_path_beside(config.config_file()));
    } catch (const LedgerError& e) {
        // Downloads still work; only what this run learns is not kept.
        warning = std::string(e.what()) + "；本次运行的下载记录只保存在内存中";
        ledger = std::make_unique<FileLedger>(":memory:");
    }
    // Rows already in the ledger are never overwritten.
    try {
        ledger->import_missing(rows_from_records(config.get_unfinished_downloads(), config.get_download_history()));
    } catch (const LedgerError& e) {
        warning = e.what();
    }
    return ledger;
}

namespace {

// A stored list that does not parse is as good as none: the next change
// starts it again rather than failing every change after it.
nlohmann::ordered_json parsed(const std::optional<std::string>& body) {
    if (!body) return nullptr;
    auto list = nlohmann::ordered_json::parse(*body, nullptr, false);
    return list.is_discarded() ? nlohmann::ordered_json() : list;
}

}  // namespace

nlohmann::ordered_json& LedgerLists::known_list(const std::string& key, const std::optional<std::string>& body) const {
    Known& known = known_[key];
    if (!body) {
        known.body.clear();
        known.list = nullptr;
    } else if (known.list.is_null() || known.body != *body) {
        known.list = parsed(body);
        known.body = known.list.is_null() ? std::string() : *body;
    }
    return known.list;
}

std::optional<nlohmann::ordered_json> LedgerLists::read(const std::string& key) const {
    try {
        const std::optional<std::string> body = ledger_.list(key);
        std::lock_guard lock(mutex_);
        const nlohmann::ordered_json& list = known_list(key, body);
        if (list.is_null()) return std::nullopt;
        return list;
    } catch (const LedgerError&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::ordered_json> LedgerLists::change(const std::string& key, const Change& change) {
    try {
        nlohmann::ordered_json result;
        ledger_.change_list(key, [&](std::optional<std::string>& body) {
            std::lock_guard lock(mutex_);
            nlohmann::ordered_json& list = known_list(key, body);
            bool store = false;
            try {
                store = change(list);
            } catch (...) {
                known_.erase(key);
                throw;
            }
            result = list;
            if (!store) {
                // It may have been changed in place all the same.
                known_.erase(key);
                return false;
            }
            body = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            known_[key].body = *body;
            return true;
        });
        return result;
    } catch (const LedgerError&) {
        return std::nullopt;
    }
}
