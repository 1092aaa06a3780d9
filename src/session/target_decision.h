#pragma once

#include <optional>
#include <string>

#include "common/file_fingerprint.h"

// What stands at a download's target path, and what may be done with it.
// Decided once, here, for both front ends; the front end only asks the user
// (window) or reads its options (quorlin-dl) when the answer is `ask`.

// The program's record of a file, as far as the decision needs it.
struct RecordOfFile {
    std::string address;  // the address the user gave for it
    // The file as the program last wrote it; none in a record written
    // before fingerprints were kept.
    std::optional<FileFingerprint> fingerprint;
    // Written before fingerprints were kept; a newer record without one says
    // the program never wrote the file that stands there.
    bool is_legacy = false;
    bool is_complete = false;  // a history record of a finished download
    bool has_validator = false;
};

struct TargetFacts {
    // What stands at the path: nothing, a regular file (its fingerprint now),
    // or something else (a folder, a socket, a link to nowhere).
    bool exists = false;
    std::optional<FileFingerprint> file;
    std::string address;  // asked for now, as the user gave it
    std::optional<RecordOfFile> unfinished;  // the unfinished record of this path
    std::optional<RecordOfFile> history;     // the history record of this path
    // For records without a fingerprint only: what the rule before
    // fingerprints said (a record of an unfinished download of this file).
    bool legacy_own_partial = false;
};

enum class TargetAction {
    start,    // nothing there
    resume,   // the program's own partial file, of this address
    // The program's own finished file of this address: asked again with its
    // validator, it is either up to date (nothing fetched) or fetched again
    // over itself.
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
};

TargetDecision decide_target(const TargetFacts& facts);

// The question's text about a file the user must decide on, in Chinese, true
// to whose it is.
std::string owner_text(Owner owner);
