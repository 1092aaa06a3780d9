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

// The settings file's history and unfinished lists kept in the ledger's
// database, so the window and quorlin-dl on one folder change them in turn.
// A failure of the database is reported as none, and the caller keeps the
// change in its own file.
class LedgerLists : public SharedLists {
public:
    explicit LedgerLists(FileLedger& ledger) : ledger_(ledger) {}
    std::optional<nlohmann::ordered_json> read(const std::string& key) const override;
    std::optional<nlohmann::ordered_json> change(const std::string& key, const Change& change) override;

private:
    // The list as last read or stored, with the text it was read from: text
    // that is still the same (the other front end changed nothing) is not
    // parsed again, which a list's every change would otherwise pay for.
    struct Known {
        std::string body;
        nlohmann::ordered_json list;
    };
    // Parses `body` unless it is the known text of `key`; the list then is
    // the known one, to be changed in place.
    nlohmann::ordered_json& known_list(const std::string& key, const std::optional<std::string>& body) const;

    FileLedger& ledger_;
    mutable std::mutex mutex_;  // never held while the ledger is asked
    mutable std::map<std::string, Known> known_;
};
