// Whether what stands at a download's path is the program's own: only a
// record of this path and this address whose fingerprint matches the file
// now says so; anything else is the user's to decide on.
#include <gtest/gtest.h>

#include "session/target_decision.h"

namespace {

const FileFingerprint kWritten{1000, 1'700'000'000'000'000'001, 42};

FileFingerprint with(FileFingerprint print, int which) {
    switch (which) {
        case 0: print.size += 15; break;        // appended to
        case 1: print.mtime_ns += 1; break;     // touched, or rewritten in place
        default: print.inode += 1; break;       // replaced by another file of the same size
    }
    return print;
}

RecordOfFile record(const std::string& address, std::optional<FileFingerprint> print, bool complete = false,
                    bool legacy = false) {
    return RecordOfFile{address, print, legacy, complete, true};
}

struct Case {
    const char* name;
    TargetFacts facts;
    TargetAction action;
    Owner owner;
};

TargetFacts at(std::optional<FileFingerprint> file) {
    TargetFacts facts;
    facts.exists = true;
    facts.file = file;
    facts.address = "https://hub/a/m/resolve/main/f.bin";
    return facts;
}

std::vector<Case> cases() {
    const std::string same = "https://hub/a/m/resolve/main/f.bin";
    const std::string other = "https://hub/b/m2/resolve/main/f.bin";
    std::vector<Case> out;
    TargetFacts nothing;
    nothing.address = same;
    out.push_back({"nothing_there", nothing, TargetAction::start, Owner::nobody});

    TargetFacts facts = at(kWritten);
    facts.unfinished = record(same, kWritten);
    out.push_back({"own_partial", facts, TargetAction::resume, Owner::program});
    for (int which = 0; which < 3; ++which) {
        facts = at(with(kWritten, which));
        facts.unfinished = record(same, kWritten);
        out.push_back({which == 0 ? "own_partial_appended_to" : which == 1 ? "own_partial_touched"
                                                                           : "own_partial_replaced_same_size",
                       facts, TargetAction::ask, Owner::changed});
    }
    facts = at(kWritten);
    facts.unfinished = record(other, kWritten);
    out.push_back({"partial_of_another_address", facts, TargetAction::ask, Owner::other_address});
    // Waiting its turn when the program closed: no file then, one now.
    facts = at(kWritten);
    facts.unfinished = record(same, std::nullopt);
    out.push_back({"file_placed_where_a_waiting_download_had_none", facts, TargetAction::ask, Owner::user});

    facts = at(kWritten);
    facts.history = record(same, kWritten, true);
    out.push_back({"own_complete_file", facts, TargetAction::refresh, Owner::program});
    facts = at(with(kWritten, 1));
    facts.history = record(same, kWritten, true);
    out.push_back({"own_complete_file_changed", facts, TargetAction::ask, Owner::changed});
    facts = at(kWritten);
    facts.history = record(other, kWritten, true);
    out.push_back({"complete_file_of_another_address", facts, TargetAction::ask, Owner::other_address});
    facts = at(kWritten);
    facts.history = record(same, kWritten, false);
    out.push_back({"stopped_download_resumes", facts, TargetAction::resume, Owner::program});
    // A run that refused the user's file ended "error" without a fingerprint:
    // asking again must not take the file over.
    facts = at(kWritten);
    facts.history = record(same, std::nullopt);
    out.push_back({"failed_on_a_users_file", facts, TargetAction::ask, Owner::user});

    // Records from before fingerprints: the old rule until the next write.
    facts = at(kWritten);
    facts.unfinished = record(same, std::nullopt, false, true);
    facts.legacy_own_partial = true;
    out.push_back({"legacy_unfinished_record", facts, TargetAction::resume, Owner::program});
    facts = at(kWritten);
    facts.history = record(same, std::nullopt, true, true);
    facts.legacy_own_partial = false;
    out.push_back({"legacy_complete_record", facts, TargetAction::ask, Owner::unverified});

    out.push_back({"users_file", at(kWritten), TargetAction::ask, Owner::user});
    out.push_back({"a_folder_under_the_name", at(std::nullopt), TargetAction::ask, Owner::user});
    return out;
}

class TargetDecisionTest : public ::testing::TestWithParam<Case> {};

TEST_P(TargetDecisionTest, DecidesFromTheFileNotTheName) {
    const Case& c = GetParam();
    const TargetDecision decision = decide_target(c.facts);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.owner, c.owner);
}

INSTANTIATE_TEST_SUITE_P(Table, TargetDecisionTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TargetDecisionText, SaysWhoseTheFileIs) {
    EXPECT_EQ(owner_text(Owner::user), "它不是本程序下载的");
    EXPECT_EQ(owner_text(Owner::changed), "这是本程序下载的文件，但下载后已被改动");
    EXPECT_NE(owner_text(Owner::other_address), owner_text(Owner::user));
}

}  // namespace
