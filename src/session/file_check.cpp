/*
 * Compares files on disk with their ledger rows, by identity first and then by SHA-256 where one
 * is recorded. check_finished_file judges a single row; check_finished_files feeds it the
 * completed rows of a folder one by one and stops at the first reading that was cut short. Each
 * result carries its row along with the verdict.
 */
#include "session/file_check.h"

#include <filesystem>

#include "downloader/transfer/sha256.h"
#include "session/target_decision.h"

namespace fs = std::filesystem;

CheckedFile check_finished_file(LedgerRow row, const std::function<bool()>& keep_going) {
    CheckedFile file{std::move(row), FileCheck::whole};
    const auto now = identity_at(file.row.path);
    const bool same = now && file.row.identity && is_recorded_file(*file.row.identity, *now);
    // The hash computed at completion wins over the stated one, which serves only when no computed
    // hash was stored.
    const std::string expected = file.row.sha256_actual.empty() ? file.row.sha256_expected : file.row.sha256_actual;
    if (!now) {
        file.check = FileCheck::missing;
    } else if (expected.empty()) {
        file.check = same ? FileCheck::unchecked : FileCheck::changed;
    } else {
        Sha256 hash;
        try {
            if (!hash.update_from_file(file.row.path, -1, keep_going)) {
                file.was_cut_short = true;
            } else if (hash.hex() != expected) {
                // Identity decides the blame: other bytes under the recorded identity mean damage,
                // under a new one an edit or replacement.
                file.check = same ? FileCheck::damaged : FileCheck::changed;
            }
        } catch (const std::exception&) {
            file.check = FileCheck::damaged;  // unreadable
        }
    }
    return file;
}

std::vector<CheckedFile> check_finished_files(const FileLedger& ledger, const std::string& folder,
                                              const std::function<bool()>& keep_going) {
    std::vector<CheckedFile> out;
    std::error_code error;
    const std::string root = fs::absolute(folder, error).lexically_normal().string();
    // rows_below returns copies and has released the ledger's lock by now, so long hashing blocks
    // no other ledger call.
    for (LedgerRow& row : ledger.rows_below(root)) {
        if (row.state != LedgerState::complete) continue;
        CheckedFile file = check_finished_file(std::move(row), keep_going);
        if (file.was_cut_short) break;
        out.push_back(std::move(file));
    }
    return out;
}

const char* file_check_text(FileCheck check) {
    switch (check) {
        case FileCheck::whole: return "完好";
        case FileCheck::unchecked: return "未校验（没有 SHA-256）";
        case FileCheck::changed: return "已改动";
        case FileCheck::damaged: return "损坏";
        case FileCheck::missing: return "缺失";
    }
    return "损坏";
}

bool is_bad(FileCheck check) {
    return check == FileCheck::changed || check == FileCheck::damaged || check == FileCheck::missing;
}
