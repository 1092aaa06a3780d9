#include "session/target_decision.h"

namespace {

enum class Match { none, same, changed, unverified, never_written, other_address };

Match match(const std::optional<RecordOfFile>& record, const TargetFacts& facts, bool legacy_rule) {
    if (!record) return Match::none;
    if (record->address != facts.address) return Match::other_address;
    // A record written before fingerprints were kept: the old rule holds
    // until the program writes the file again and the record gets one.
    if (!record->fingerprint) {
        if (!record->is_legacy) return Match::never_written;
        return legacy_rule ? Match::same : Match::unverified;
    }
    return facts.file && *facts.file == *record->fingerprint ? Match::same : Match::changed;
}

}  // namespace

TargetDecision decide_target(const TargetFacts& facts) {
    if (!facts.exists) return {TargetAction::start, Owner::nobody};
    // A folder or a socket under the name is nothing a download may touch.
    if (!facts.file) return {TargetAction::ask, Owner::user};

    switch (match(facts.unfinished, facts, facts.legacy_own_partial)) {
        case Match::same: return {TargetAction::resume, Owner::program};
        case Match::changed: return {TargetAction::ask, Owner::changed};
        case Match::unverified: return {TargetAction::ask, Owner::unverified};
        case Match::never_written: return {TargetAction::ask, Owner::user};
        case Match::other_address: return {TargetAction::ask, Owner::other_address};
        case Match::none: break;
    }
    const bool complete = facts.history && facts.history->is_complete;
    // A finished file without a fingerprint was never trusted: the rule
    // before fingerprints knew only unfinished ones.
    switch (match(facts.history, facts, facts.legacy_own_partial && !complete)) {
        case Match::same:
            return {complete ? TargetAction::refresh : TargetAction::resume, Owner::program};
        case Match::changed: return {TargetAction::ask, Owner::changed};
        case Match::unverified: return {TargetAction::ask, Owner::unverified};
        case Match::never_written: return {TargetAction::ask, Owner::user};
        case Match::other_address: return {TargetAction::ask, Owner::other_address};
        case Match::none: break;
    }
    return {TargetAction::ask, Owner::user};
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
