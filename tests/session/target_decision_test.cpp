// Whether what stands at a download's path is the program's own: only the
// ledger's row of this path and this address whose file identity matches
// the file now says so; anything else is the user's to decide on.
#include <gtest/gtest.h>

#include "session/target_decision.h"

namespace {

// facts() gives this address to each target it builds, so a row carrying kSame is about the same
// download, while one with kOther differs in address alone.
const std::string kSame = "https://hub/a/m/resolve/main/f.bin";
const std::string kOther = "https://hub/b/m2/resolve/main/f.bin";
// The size of 1000 is what the table's checkpoints are read against: 600 lies inside the file,
// 1000 is its exact end and 2000 is past it.
const FileIdentity kWritten{7, 42, 1000, 1'700'000'000'000'000'001};

// Changes a single field of the identity, so a case built on it shows that this field alone is
// enough to alter the decision. Size goes from 1000 to 1015, mtime_ns moves by one nanosecond, and
// inode from 42 to 43.
FileIdentity with(FileIdentity id, int which) {
    switch (which) {
        case 0: id.size += 15; break;     // appended to
        case 1: id.mtime_ns += 1; break;  // touched, or rewritten in place
        default: id.inode += 1; break;    // replaced by another file of the same size
    }
    return id;
}

// The path is fixed because the cases differ only in what the row records. An empty identity
// stands for a row that never noted which file it wrote.
LedgerRow row(LedgerState state, const std::string& address, std::optional<FileIdentity> identity,
              std::int64_t checkpoint = 0, bool legacy = false) {
    LedgerRow r;
    r.path = "/d/f.bin";
    r.address = address;
    r.state = state;
    r.identity = identity;
    r.checkpoint = checkpoint;
    r.legacy = legacy;
    return r;
}

// The exists flags are derived from the identities, so the two cannot disagree here. A target that
// exists without being a regular file has to be set up by hand, as the folder case does.
TargetFacts facts(std::optional<FileIdentity> file, std::optional<FileIdentity> part,
                  std::optional<LedgerRow> ledger_row) {
    TargetFacts f;
    f.exists = file.has_value();
    f.file = file;
    f.part_exists = part.has_value();
    f.part = part;
    f.address = kSame;
    f.row = std::move(ledger_row);
    return f;
}

// One row of the table. The defaults are the values expected where a case says nothing: no cut,
// not in place, not about the part. cut_to and in_place are compared only for resume, about_part
// only for ask.
struct Case {
    const char* name;
    TargetFacts facts;
    TargetAction action;
    Owner owner;
    std::int64_t cut_to = -1;
    bool in_place = false;
    bool about_part = false;
};

std::vector<Case> cases() {
    const FileIdentity grown = with(kWritten, 0);  // written on past its checkpoint before a crash
    std::vector<Case> out;
    out.push_back({"nothing_there", facts({}, {}, {}), TargetAction::start, Owner::nobody});
    out.push_back({"own_part_paused", facts({}, kWritten, row(LedgerState::paused, kSame, kWritten, 1000)),
                   TargetAction::resume, Owner::program, 1000});
    out.push_back({"own_part_after_a_crash_cut_to_its_checkpoint",
                   facts({}, grown, row(LedgerState::writing, kSame, kWritten, 600)), TargetAction::resume,
                   Owner::program, 600});
    FileIdentity empty = kWritten;
    empty.size = 0;
    out.push_back({"crash_before_the_file_was_recorded",
                   facts({}, empty, row(LedgerState::writing, kSame, std::nullopt, 0)), TargetAction::resume,
                   Owner::program, 0});
    // Such a row never saw this file: it was put there (a retry that found
    // the user's file under the .part name wrote the row without an identity).
    out.push_back({"row_without_identity_and_a_part_with_bytes",
                   facts({}, kWritten, row(LedgerState::failed, kSame, std::nullopt, 0)), TargetAction::ask,
                   Owner::user, -1, false, true});
    out.push_back({"part_shorter_than_its_checkpoint",
                   facts({}, kWritten, row(LedgerState::writing, kSame, kWritten, 2000)), TargetAction::ask,
                   Owner::changed, -1, false, true});
    out.push_back({"part_replaced_by_another_file",
                   facts({}, with(kWritten, 2), row(LedgerState::failed, kSame, kWritten, 0)), TargetAction::ask,
                   Owner::user, -1, false, true});
    out.push_back({"stray_part_without_a_row", facts({}, kWritten, {}), TargetAction::ask, Owner::user, -1, false,
                   true});
    out.push_back({"part_of_another_address", facts({}, kWritten, row(LedgerState::paused, kOther, kWritten, 1000)),
                   TargetAction::ask, Owner::other_address, -1, false, true});

    out.push_back({"own_complete_file", facts(kWritten, {}, row(LedgerState::complete, kSame, kWritten)),
                   TargetAction::refresh, Owner::program});
    for (int which = 0; which < 3; ++which) {
        out.push_back({which == 0 ? "complete_file_appended_to" : which == 1 ? "complete_file_touched"
                                                                             : "complete_file_replaced_same_size",
                       facts(with(kWritten, which), {}, row(LedgerState::complete, kSame, kWritten)),
                       TargetAction::ask, Owner::changed});
    }
    out.push_back({"complete_file_of_another_address", facts(kWritten, {}, row(LedgerState::complete, kOther, kWritten)),
                   TargetAction::ask, Owner::other_address});
    // An earlier version's partial file under the final name: moved to .part.
    FileIdentity no_device = kWritten;
    no_device.device = 0;
    out.push_back({"earlier_versions_partial_in_place",
                   facts(kWritten, {}, row(LedgerState::paused, kSame, no_device, 1000)), TargetAction::resume,
                   Owner::program, -1, true});
    out.push_back({"earlier_versions_record_without_fingerprint",
                   facts(kWritten, {}, row(LedgerState::writing, kSame, std::nullopt, 0, true)), TargetAction::resume,
                   Owner::program, -1, true});
    out.push_back({"earlier_versions_complete_without_fingerprint",
                   facts(kWritten, {}, row(LedgerState::complete, kSame, std::nullopt, 0, true)), TargetAction::ask,
                   Owner::unverified});
    // A run that refused the user's file never recorded an identity.
    out.push_back({"failed_on_a_users_file", facts(kWritten, {}, row(LedgerState::failed, kSame, std::nullopt)),
                   TargetAction::ask, Owner::user});
    out.push_back({"set_aside_then_a_file_put_there",
                   facts(kWritten, {}, row(LedgerState::set_aside, kSame, std::nullopt)), TargetAction::ask,
                   Owner::user});
    out.push_back({"users_file", facts(kWritten, {}, {}), TargetAction::ask, Owner::user});
    TargetFacts folder = facts({}, {}, {});
    folder.exists = true;  // a folder, a symlink: no regular file
    out.push_back({"not_a_regular_file_under_the_name", folder, TargetAction::ask, Owner::user});
    return out;
}

class TargetDecisionTest : public ::testing::TestWithParam<Case> {};

TEST_P(TargetDecisionTest, DecidesFromTheFileNotTheName) {
    const Case& c = GetParam();
    const TargetDecision decision = decide_target(c.facts);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.owner, c.owner);
    // The remaining fields are checked only under the action they belong to, so the table does not
    // pin their values elsewhere.
    if (c.action == TargetAction::resume) {
        EXPECT_EQ(decision.cut_to, c.cut_to);
        EXPECT_EQ(decision.in_place, c.in_place);
    }
    if (c.action == TargetAction::ask) {
        EXPECT_EQ(decision.about_part, c.about_part);
    }
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TargetDecisionTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TargetDecisionText, SaysWhoseTheFileIs) {
    EXPECT_EQ(owner_text(Owner::user), "它不是本程序下载的");
    EXPECT_EQ(owner_text(Owner::changed), "这是本程序下载的文件，但下载后已被改动");
    // Only the difference is pinned, which leaves the wording for another address free to change.
    EXPECT_NE(owner_text(Owner::other_address), owner_text(Owner::user));
}

}  // namespace
