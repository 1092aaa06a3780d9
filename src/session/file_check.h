#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session/file_ledger.h"

// Reads the program's finished files again: a disk that went bad, a file
// edited and its time put back, a shard deleted by hand. The quick check of
// a download ("已是最新": identity, size, time, the server's validator) cannot
// see a changed byte; this reads every byte.

enum class FileCheck {
    whole,      // the SHA-256 the ledger recorded (or the one stated for it)
    unchecked,  // unchanged by identity, but there is no SHA-256 to compare
    changed,    // another file, or modified since, with other bytes
    damaged,    // the same file by identity, with other bytes
    missing,
};

struct CheckedFile {
    LedgerRow row;
    FileCheck check = FileCheck::whole;
    bool was_cut_short = false;  // the reading was stopped before the end
};

// One finished file, as the ledger's row knows it; false from `keep_going`
// leaves it `whole` with `was_cut_short` set.
CheckedFile check_finished_file(LedgerRow row, const std::function<bool()>& keep_going = {});

// Every file the ledger knows as finished in `folder` or below it. `keep_going`
// is asked between pieces; false ends the reading (the rest is not listed).
std::vector<CheckedFile> check_finished_files(const FileLedger& ledger, const std::string& folder,
                                              const std::function<bool()>& keep_going = {});

// "完好", "未校验（没有 SHA-256）", "已改动", "损坏", "缺失".
const char* file_check_text(FileCheck check);
bool is_bad(FileCheck check);
