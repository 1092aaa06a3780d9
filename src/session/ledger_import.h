#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config_manager/config_manager.h"
#include "session/file_ledger.h"

class ConfigManager;
struct HistoryRecord;
struct UnfinishedRecord;

// The rows the ledger takes in from the records of earlier versions (the
// settings file's unfinished downloads, then its history, newest first):
// whatever those knew about a file the program wrote, in the ledger's terms.
// An unfinished download that was replacing a user's file left its bytes
// under a hidden name; they are moved to the .part file here, once.
std::vector<LedgerRow> rows_from_records(const std::vector<UnfinishedRecord>& unfinished,
                                         const std::vector<HistoryRecord>& history);

// The ledger beside the settings file, with the records of earlier versions
// taken in. When it cannot be opened, one in memory (what this run learns is
// then lost) and `warning` says why, in Chinese.
std::unique_ptr<FileLedger> open_ledger(const ConfigManager& config, std::string& warning);

// What the ledger (and the records of earlier versions) knows of the files
// in `folder` and below, as a copy in memory: for a look that changes
// nothing on disk (quorlin-dl's --dry-run). A ledger that is not there is
// not made, and one that cannot be read counts as empty.
std::unique_ptr<FileLedger> look_at_ledger(const ConfigManager& config, const std::string& folder);

// The settings file's history and unfinished lists kept in the ledger's
// database, so the window and quorlin-dl on one folder change them in turn.
// A failure of the database is reported as none, and the caller keeps the
// change in its own file.
class LedgerLists : public SharedLists {
public:
    explicit LedgerLists(FileLedger& ledger) : ledger_(ledger) {}
    std::optional<nlohmann::ordered_json> read(const std::string& key) const override;
    std::optional<nlohmann::ordered_json> adopt(const std::string& key, const nlohmann::ordered_json& list) override;
    std::optional<bool> upsert(const std::string& key, const Matches& matches, const Fill& fill, bool append,
                               size_t cap) override;
    std::optional<bool> remove(const std::string& key, const Matches& matches) override;

private:
    // Each list's records as last read or stored, at the version they were:
    // a list no process changed since is neither read nor parsed again, and
    // a change writes only the records it changes.
    struct Known {
        std::optional<std::int64_t> version;  // none: not stored
        std::vector<std::pair<std::int64_t, nlohmann::ordered_json>> records;  // seq and record
    };
    // The known list of `key` at `version`, read through `records` when it
    // was at another one.
    Known& known_at(const std::string& key, std::optional<std::int64_t> version,
                    const std::function<std::vector<FileLedger::ListRecord>()>& records) const;
    // One edit in the ledger's transaction: `edit(known, stored)` changes
    // both alike and says whether it changed anything.
    template <typename Edit>
    std::optional<bool> edit(const std::string& key, Edit&& edit);

    FileLedger& ledger_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Known> known_;
};
