#include "session/target_decision.h"

#include <filesystem>

#include "downloader/download_address.h"

namespace fs = std::filesystem;

bool is_recorded_file(const FileIdentity& recorded, const FileIdentity& now) {
    return (recorded.device == 0 || recorded.device == now.device) && recorded.inode == now.inode &&
           recorded.size == now.size && recorded.mtime_ns == now.mtime_ns;
}

bool is_partial_state(LedgerState state) {
    switch (state) {
        case LedgerState::writing:
        case LedgerState::paused:
        case LedgerState::stopped:
        case LedgerState::failed: return true;
        case LedgerState::complete:
        case LedgerState::set_aside: return false;
    }
    return false;
}

namespace {

// Whose a file is that the row may speak of, when it is not simply the
// program's own.
Owner owner_by_row(const std::optional<LedgerRow>& row, const TargetFacts& facts) {
    if (!row || row->state == LedgerState::set_aside) return Owner::user;
    if (row->address != facts.address) return Owner::other_address;
    if (row->legacy) return Owner::unverified;
    // A row without an identity never had a file of the program's there.
    return row->identity ? Owner::changed : Owner::user;
}

}  // namespace

bool is_own_part(const LedgerRow& row, const FileIdentity& part) {
    // A row without an identity cannot tell its file from one put there
    // (a run that started over and never opened the file writes such a
    // row): only an empty file is taken, which loses nothing.
    if (!row.identity) return row.checkpoint == 0 && !row.legacy && part.size == 0;
    // Records of earlier versions kept no device (0): the inode must do.
    const bool same_file = (row.identity->device == 0 || row.identity->device == part.device) &&
                           row.identity->inode == part.inode;
    return same_file && part.size >= row.checkpoint;
}

TargetDecision decide_target(const TargetFacts& facts) {
    const std::optional<LedgerRow>& row = facts.row;
    const bool partial = row && is_partial_state(row->state);
    const bool same_address = row && row->address == facts.address;

    if (facts.part_exists) {
        if (partial && same_address && facts.part && is_own_part(*row, *facts.part)) {
            TargetDecision decision{TargetAction::resume, Owner::program};
            decision.cut_to = row->identity ? row->checkpoint : 0;
            return decision;
        }
        // The final name is what the user sees first; a stray .part file
        // matters only where nothing stands there.
        if (!facts.exists) {
            const bool ours = partial && facts.part && is_own_part(*row, *facts.part);
            TargetDecision decision{TargetAction::ask, ours ? Owner::other_address : owner_by_row(row, facts)};
            // Another file put in its place is the user's, not ours changed.
            const bool same_file = facts.part && row && row->identity && row->identity->inode == facts.part->inode;
            if (!facts.part || (decision.owner == Owner::changed && !same_file)) decision.owner = Owner::user;
            decision.about_part = true;
            return decision;
        }
    }
    if (!facts.exists) return {TargetAction::start, Owner::nobody};
    // A folder, a symlink or a socket under the name is nothing a download
    // may touch.
    if (!facts.file) return {TargetAction::ask, Owner::user};

    if (row && same_address && row->state == LedgerState::complete && row->identity &&
        is_recorded_file(*row->identity, *facts.file))
        return {TargetAction::refresh, Owner::program};
    // Earlier versions left a partial file under the final name.
    if (partial && same_address && !facts.part_exists &&
        (row->identity ? is_recorded_file(*row->identity, *facts.file) : row->legacy)) {
        TargetDecision decision{TargetAction::resume, Owner::program};
        decision.in_place = true;
        return decision;
    }
    return {TargetAction::ask, owner_by_row(row, facts)};
}

TargetFacts gather_target_facts(const FileLedger& ledger, const std::string& path, const std::string& address) {
    TargetFacts facts;
    std::error_code error;
    facts.exists = fs::exists(fs::symlink_status(path, error));
    facts.file = identity_at(path);
    const std::string part = path + ".part";
    facts.part_exists = fs::exists(fs::symlink_status(part, error));
    facts.part = identity_at(part);
    // Compared in the one form addresses are recorded in: a row an earlier
    // version wrote as typed ("quorlin.co/…", a host in capitals) is the
    // same download.
    facts.address = normal_address(address);
    facts.row = ledger.find(path);
    if (facts.row) facts.row->address = normal_address(facts.row->address);
    return facts;
}

std::string owner_text(Owner owner) {
    switch (owner) {
        case Owner::program:
        case Owner::nobody: return "这是本程序下载的文件";
        case Owner::changed: return "这是本程序下载的文件，但下载后已被改动";
        case Owner::unverified: return "本程序曾下载过这个文件，但无法确认它之后没有被改动";
        case Owner::other_address: return "这是本程序从另一个地址下载的文件";
        case Owner::user: return "它不是本程序下载的";
    }
    return "它不是本程序下载的";
}
