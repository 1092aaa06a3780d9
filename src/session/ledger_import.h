#pragma once

#include <memory>
#include <string>
#include <vector>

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
