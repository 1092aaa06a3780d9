// Which files of a model a download fetches: only what is missing or not the
// listed file, and nothing the user may have changed without their word.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/file_fingerprint.h"
#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "session/file_ledger.h"
#include "session/model_plan.h"
#include "support/digests.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quorlin::test;

namespace {

const FileIdentity kWritten{7, 42, 1000, 1'700'000'000'000'000'001};
const std::string kThis = "https://hub/org/m1/resolve/" + std::string(40, 'b') + "/w.bin";
const std::string kDigest(64, 'd');

// Builds the ledger's row for w.bin. The checkpoint equals the identity's size, so a paused row
// describes a partial file whose bytes are all accounted for.
LedgerRow record(std::optional<FileIdentity> identity, bool complete, const std::string& address = kThis) {
    LedgerRow row;
    row.path = "/models/org/m1/w.bin";
    row.address = address;
    row.state = complete ? LedgerState::complete : LedgerState::paused;
    row.identity = identity;
    row.checkpoint = identity ? identity->size : 0;
    return row;
}

struct Case {
    const char* name;
    PlanFacts facts;
    PlanStep step;
    // These two defaults matter only for hash_first, the step that postpones the decision until
    // the file's digest is known; the test does not look at them for other steps.
    PlanStep if_digest_differs = PlanStep::ask;
    bool adopts = false;
};

// Describes a file under the final name with no ledger row, which makes it the user's own until a
// case adds a row. Passing nullopt for `file` means the name exists but has no file identity, as
// with a folder.
PlanFacts at(std::int64_t listed_size, const std::string& listed_sha, std::optional<FileIdentity> file) {
    PlanFacts facts;
    facts.listed_size = listed_size;
    facts.listed_sha256 = listed_sha;
    facts.target.exists = true;
    facts.target.file = file;
    facts.target.address = kThis;
    facts.size_on_disk = file ? file->size : 0;
    return facts;
}

// Several cases go on from the facts of the one before, so a flag or digest set earlier stays in
// force until at() builds fresh facts. Moving or inserting a case can change what its neighbours
// test.
std::vector<Case> cases() {
    std::vector<Case> out;
    PlanFacts facts;
    facts.listed_size = 1000;
    facts.target.address = kThis;
    out.push_back({"nothing_there", facts, PlanStep::fetch});

    // Turns the file into a partial one: nothing under the final name, 1000 of the listed 5000
    // bytes in the part file, and a paused row with the same identity.
    facts = at(5000, kDigest, kWritten);
    facts.target.exists = false;
    facts.target.file.reset();
    facts.target.part_exists = true;
    facts.target.part = kWritten;
    facts.target.row = record(kWritten, false);
    out.push_back({"own_partial_of_this_revision_resumes", facts, PlanStep::resume});
    facts.record_of_other_revision = true;
    out.push_back({"own_partial_of_another_revision_starts_over", facts, PlanStep::replace});

    facts = at(1000, "", kWritten);
    facts.target.row = record(kWritten, true);
    out.push_back({"own_file_of_this_commit_same_size", facts, PlanStep::up_to_date});
    facts = at(1000, kDigest, kWritten);
    facts.target.row = record(kWritten, true);
    out.push_back({"own_file_of_this_commit_digest_listed_none_recorded", facts, PlanStep::up_to_date});
    facts = at(1001, "", kWritten);
    facts.target.row = record(kWritten, true);
    out.push_back({"own_file_of_another_size", facts, PlanStep::replace});
    // Four outcomes for a finished file from another revision. An equal recorded digest settles it
    // without reading the file, and a different one means replace. With none recorded the file is
    // hashed first, and if no digest is listed either, equal size proves nothing and it is
    // replaced.
    facts = at(1000, kDigest, kWritten);
    facts.target.row = record(kWritten, true);
    facts.recorded_sha256 = kDigest;
    facts.record_of_other_revision = true;
    out.push_back({"own_file_of_another_revision_same_recorded_digest", facts, PlanStep::up_to_date});
    facts.recorded_sha256 = std::string(64, 'e');
    out.push_back({"own_file_with_another_recorded_digest", facts, PlanStep::replace});
    facts.recorded_sha256 = "";
    out.push_back({"own_file_of_another_revision_no_recorded_digest", facts, PlanStep::hash_first, PlanStep::replace});
    facts.listed_sha256 = "";
    out.push_back({"own_file_of_another_revision_nothing_to_compare", facts, PlanStep::replace});

    // One nanosecond in the modification time is enough for the identity to differ from the
    // recorded one. The size still matches, yet the file may hold the user's edits, so the answer
    // is ask.
    FileIdentity touched = kWritten;
    touched.mtime_ns += 1;
    facts = at(1000, kDigest, touched);
    facts.target.row = record(kWritten, true);
    out.push_back({"own_file_changed_on_disk_since", facts, PlanStep::ask});

    out.push_back({"users_file_equal_in_size_with_a_digest", at(1000, kDigest, kWritten), PlanStep::hash_first,
                   PlanStep::ask, true});
    out.push_back({"users_file_of_another_size", at(999, kDigest, kWritten), PlanStep::ask});
    out.push_back({"users_file_without_a_listed_digest", at(1000, "", kWritten), PlanStep::ask});
    // The identity matches, but the row belongs to another address, so the file does not count as
    // an earlier copy of this one and may not be replaced unasked.
    facts = at(1000, kDigest, kWritten);
    facts.target.row = record(kWritten, true, "https://elsewhere/x/w.bin");
    out.push_back({"another_addresss_file", facts, PlanStep::ask});
    out.push_back({"a_folder_under_the_name", at(1000, kDigest, std::nullopt), PlanStep::ask});
    return out;
}

class PlanStepTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlanStepTest, FetchesOnlyWhatIsMissingOrNotTheListedFile) {
    const Case& c = GetParam();
    const PlanDecision decision = plan_step(c.facts);
    EXPECT_EQ(decision.step, c.step);
    if (c.step == PlanStep::hash_first) {
        EXPECT_EQ(decision.if_digest_differs, c.if_digest_differs);
        EXPECT_EQ(decision.adopts, c.adopts);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// a new case needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Cases, PlanStepTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// From the disk and the records: the selection, the model's folder, a record
// of an earlier commit counted as the program's, a user's copy adopted only
// when its SHA-256 is the listed one.
TEST(ModelPlan, ReadsTheDiskAndTheRecordsOfEachSelectedFile) {
    TempDir dir;
    ConfigManager config(dir.file("settings.json"));
    const std::string folder = (dir.path() / "models").string();
    const ModelRef model{"org", "m1", "", ""};
    const std::string old_commit(40, 'a');
    ModelListing listing;
    listing.commit = std::string(40, 'b');
    const std::string good = "weights of the listed commit";
    const std::string users_copy = good;
    std::string tampered = good;
    // One byte changes and the length stays, so size alone cannot tell this copy from the listed
    // file; only the digest can.
    tampered[0] = 'W';
    listing.files = {
        {"config.json", 10, ""},
        {"onnx/model.onnx", static_cast<std::int64_t>(good.size()), hex(raw_sha256(good))},
        {"copy.bin", static_cast<std::int64_t>(users_copy.size()), hex(raw_sha256(good))},
        {"tampered.bin", static_cast<std::int64_t>(tampered.size()), hex(raw_sha256(good))},
        {"README.md", 5, ""},
    };
    fs::create_directories(fs::path(folder) / "org/m1/onnx");
    write_file(folder + "/org/m1/onnx/model.onnx", good);
    write_file(folder + "/org/m1/copy.bin", users_copy);
    write_file(folder + "/org/m1/tampered.bin", tampered);
    // The program wrote onnx/model.onnx from the previous commit.
    FileLedger ledger(dir.file("files.db"));
    LedgerRow written;
    // The row is stored under the absolute path, matching the absolute folder the plan reports.
    // Only this file gets a row, so the other two on disk count as the user's.
    written.path = fs::absolute(folder + "/org/m1/onnx/model.onnx").string();
    written.address = std::string("https://") + HUB_HOST + "/org/m1/resolve/" + old_commit + "/onnx/model.onnx";
    written.state = LedgerState::complete;
    // Read after the file is written, because the recorded identity must match what the plan later
    // finds on disk; otherwise the file would count as changed.
    written.identity = identity_at(written.path);
    ledger.put(written);

    ModelPlan plan = plan_model(config, ledger, model, listing, FilePatterns{{}, {"*.md"}}, folder, HUB_HOST);

    ASSERT_EQ(plan.files.size(), 4u) << "README.md excluded";
    EXPECT_EQ(plan.folder, fs::absolute(folder).string());
    EXPECT_EQ(plan.files[0].key, "org/m1/config.json");
    EXPECT_EQ(plan.files[0].address, std::string("https://") + HUB_HOST + "/org/m1/resolve/" + listing.commit + "/config.json");
    EXPECT_EQ(plan.files[0].decision.step, PlanStep::fetch);
    EXPECT_EQ(plan.files[1].decision.step, PlanStep::hash_first) << "the program's own, from another commit";
    EXPECT_EQ(plan.files[1].decision.owner, Owner::program);
    EXPECT_EQ(plan.files[2].decision.step, PlanStep::hash_first);
    EXPECT_EQ(plan.files[3].decision.step, PlanStep::hash_first);

    // settle_by_digest hashes the file and rewrites the decision inside the plan. A match gives
    // up_to_date and a mismatch gives if_digest_differs, which is ask for the tampered copy. The
    // returned text is for the user and is filled only when a file of theirs is adopted, as with
    // copy.bin.
    EXPECT_EQ(settle_by_digest(plan.files[1]), "") << "nothing to say of the program's own file";
    EXPECT_EQ(plan.files[1].decision.step, PlanStep::up_to_date);
    EXPECT_THAT(settle_by_digest(plan.files[2]), ::testing::HasSubstr("copy.bin"));
    EXPECT_EQ(plan.files[2].decision.step, PlanStep::up_to_date);
    EXPECT_EQ(settle_by_digest(plan.files[3]), "");
    EXPECT_EQ(plan.files[3].decision.step, PlanStep::ask) << "the user's file stays the user's";
    // Nothing of config.json is on disk, so its full listed 10 bytes remain, while an up-to-date
    // file adds 0.
    EXPECT_EQ(still_to_come(plan.files[0], false), 10);
    EXPECT_EQ(still_to_come(plan.files[1], false), 0);


    const ModelPlan onnx = plan_model(config, ledger, ModelRef{"org", "m1", "main", "onnx"}, listing, {}, folder, HUB_HOST);
    ASSERT_EQ(onnx.files.size(), 1u) << "a folder's page selects that folder";
    EXPECT_EQ(onnx.files[0].listed.path, "onnx/model.onnx");
}

}  // namespace
