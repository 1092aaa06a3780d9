#pragma once

#include <optional>
#include <string>

#include "common/file_identity.h"
#include "session/file_ledger.h"

// What stands at a download's target path, and what may be done with it.
// Decided once, here, for both front ends, from the ledger's row of the path
// and the two files on disk: the final name and "{name}.part" beside it. The
// front end only asks the user (window) or reads its options (quorlin-dl)
// when the answer is `ask`.

struct TargetFacts {
    // What stands at the final name: nothing, a regular file (its identity
    // now), or something else (a folder, a symlink, a socket).
    bool exists = false;
    std::optional<FileIdentity> file;
    // The same for "{name}.part".
    bool part_exists = false;
    std::optional<FileIdentity> part;
    std::string address;  // asked for now, as the user gave it
    // The ledger's row of this path; its address may be counted as this one
    // by the caller (a model's file at another revision).
    std::optional<LedgerRow> row;
};

enum class TargetAction {
    start,   // nothing of anyone's stands in the way
    resume,  // the program's own .part file of this address, from its checkpoint
    // The program's own finished file of this address: asked again with its
    // validator, it is either up to date (nothing fetched) or fetched anew
    // into the .part file and renamed over itself.
    refresh,
    ask,  // anything else: the user's answer, or quorlin-dl's options
};

enum class Owner {
    nobody,         // nothing stands there
    program,        // the program's own, as last written
    changed,        // the program wrote it, but it changed since
    unverified,     // the program wrote it once, but its record cannot tell whether it changed since
    other_address,  // the program's, but for another address
    user,           // no record of it: the user's
};

struct TargetDecision {
    TargetAction action = TargetAction::ask;
    Owner owner = Owner::user;
    // resume: the partial file is under the final name, as earlier versions
    // left it; it is renamed to .part before it is continued.
    bool in_place = false;
    // ask: the file in question is the .part file (nothing stands at the
    // final name).
    bool about_part = false;
    // resume: the .part file is cut back to this many bytes first (what lies
    // after the last checkpoint was never confirmed on disk); negative: kept
    // whole.
    std::int64_t cut_to = -1;
};

TargetDecision decide_target(const TargetFacts& facts);

// Whether a recorded identity is the file now: the same file, unchanged. A
// recorded device of 0 (records of earlier versions kept none) matches any.
bool is_recorded_file(const FileIdentity& recorded, const FileIdentity& now);
// Whether `part` is the .part file the row's download was writing: the same
// file, at least as long as its checkpoint. A row that never reached its
// first checkpoint (a crash right after the request) owns the name alone:
// the file is then cut to nothing.
bool is_own_part(const LedgerRow& row, const FileIdentity& part);
// Whether the row speaks of a download that has not finished its file.
bool is_partial_state(LedgerState state);

// What stands at `path` and its .part file now, and the ledger's row of it.
TargetFacts gather_target_facts(const FileLedger& ledger, const std::string& path, const std::string& address);

// The question's text about a file the user must decide on, in Chinese, true
// to whose it is.
std::string owner_text(Owner owner);
