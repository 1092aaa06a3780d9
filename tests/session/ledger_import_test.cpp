// The records of earlier versions, taken into the ledger once: whatever they
// said of a file, in both their forms (with the file's fingerprint, and from
// before fingerprints were kept), and the decision the ledger then makes.
#include <filesystem>
#include <gtest/gtest.h>

#include "config_manager/config_manager.h"
#include "session/ledger_import.h"
#include "session/target_decision.h"
#include "support/content.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quorlin::test;

namespace {

const std::string kAddress = "https://hub/o/m/resolve/main/w.bin";

TEST(LedgerImport, TakesInBothOldFormsAndDecidesAsTheyDid) {
    TempDir dir;
    const std::string folder = (dir.path() / "dl").string();
    fs::create_directories(folder);
    ConfigManager config(dir.file("settings.json"));
    // An unfinished download of this version's predecessor: the partial file
    // under the final name, its fingerprint recorded.
    write_file(folder + "/partial.bin", "half of it");
    config.add_unfinished_download(kAddress, "partial.bin", folder, "paused", "", "", 100, "\"v1\"", "", false,
                                   read_fingerprint(folder + "/partial.bin"));
    // A finished one, and one from before fingerprints were kept.
    write_file(folder + "/done.bin", "the whole file");
    config.add_download_history(kAddress, "done.bin", "completed", folder,
                                FileFacts{read_fingerprint(folder + "/done.bin"), "\"v1\"", ""});
    write_file(folder + "/old.bin", "no fingerprint");
    config.add_download_history(kAddress, "old.bin", "completed", folder);
    // A removed download, and a record without a folder: nothing to take in.
    config.add_download_history(kAddress, "gone.bin", "removed", folder);
    config.add_download_history(kAddress, "nowhere.bin", "completed", "");
    // A replacement of a user's file, under the hidden name of that version.
    write_file(folder + "/mine.bin", "the user's");
    write_file(folder + "/.mine.bin.quorlin-new", "replacement, part");
    config.add_unfinished_download(kAddress, "mine.bin", folder, "paused", "", "", 0, "\"v1\"", "", false,
                                   read_fingerprint(folder + "/.mine.bin.quorlin-new"), true);

    std::string warning;
    const auto ledger = open_ledger(config, warning);
    EXPECT_EQ(warning, "");
    EXPECT_EQ(ledger->rows_below(folder).size(), 4u);

    struct Case {
        const char* name;
        TargetAction action;
        Owner owner;
        bool in_place;
    };
    const Case cases[] = {
        {"partial.bin", TargetAction::resume, Owner::program, true},
        {"done.bin", TargetAction::refresh, Owner::program, false},
        {"old.bin", TargetAction::ask, Owner::unverified, false},
        {"mine.bin", TargetAction::resume, Owner::program, false},
        {"gone.bin", TargetAction::start, Owner::nobody, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TargetDecision decision = decide_target(gather_target_facts(*ledger, folder + "/" + c.name, kAddress));
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.owner, c.owner);
        if (c.action == TargetAction::resume) {
            EXPECT_EQ(decision.in_place, c.in_place);
        }
    }
    EXPECT_EQ(read_file(folder + "/mine.bin.part"), "replacement, part") << "moved from the hidden name once";
    EXPECT_EQ(read_file(folder + "/mine.bin"), "the user's");

    // Taken in once: a row the program wrote since is never overwritten.
    LedgerRow row = *ledger->find(folder + "/done.bin");
    row.state = LedgerState::failed;
    ledger->put(row);
    const auto again = open_ledger(config, warning);
    EXPECT_EQ(again->find(folder + "/done.bin")->state, LedgerState::failed);
}

// A ledger that cannot be opened (its folder is gone) costs what this run
// learns, never the run: one in memory takes its place, and the user is told.
TEST(LedgerImport, AnUnusableLedgerIsReplacedByOneInMemoryWithAWarning) {
    TempDir dir;
    ConfigManager config((dir.path() / "gone" / "settings.json").string());
    std::string warning;
    const auto ledger = open_ledger(config, warning);
    EXPECT_NE(warning.find("只保存在内存中"), std::string::npos) << warning;
    LedgerRow row;
    row.path = "/d/f.bin";
    ledger->put(row);
    EXPECT_TRUE(ledger->find("/d/f.bin"));
    EXPECT_FALSE(fs::exists(":memory:")) << "no file of that name";
}

// A damaged ledger would leave every later run without what it learns: it
// is set aside whole once and a new one takes its place, with the settings
// file's records taken in. One of a newer version stays untouched.
TEST(LedgerImport, ADamagedLedgerIsSetAsideOnceAndANewOneKeepsWhatLaterRunsLearn) {
    const struct {
        const char* name;
        std::string bytes;  // what stands where the ledger is
        bool set_aside;
    } cases[] = {
        {"not SQLite", std::string(8192, 'x'), true},
        {"a damaged header", "SQLite format 3" + std::string(1, '\0') + std::string(8176, '\xff'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ConfigManager config(dir.file("settings.json"));
        config.add_download_history(kAddress, "done.bin", "completed", (dir.path() / "dl").string());
        const std::string db = ledger_path_beside(config.config_file());
        write_file(db, c.bytes);
        std::string warning;
        {
            const auto ledger = open_ledger(config, warning);
            EXPECT_NE(warning.find(db + ".damaged"), std::string::npos) << warning;
            EXPECT_EQ(read_file(db + ".damaged"), c.bytes) << "kept whole";
            EXPECT_TRUE(ledger->find((dir.path() / "dl" / "done.bin").string())) << "the records taken in";
            LedgerRow row;
            row.path = "/d/learnt.bin";
            ledger->put(row);
        }
        warning.clear();
        const auto next = open_ledger(config, warning);
        EXPECT_EQ(warning, "");
        EXPECT_TRUE(next->find("/d/learnt.bin")) << "what the first run learnt is kept";
    }

    TempDir dir;
    ConfigManager config(dir.file("settings.json"));
    const std::string db = ledger_path_beside(config.config_file());
    { FileLedger made(db); }
    // A newer version's layout: its user_version beyond this one's.
    {
        std::string bytes = read_file(db);
        // user_version lives at offset 60 of the header, big-endian.
        bytes[60] = 0;
        bytes[61] = 0;
        bytes[62] = 0;
        bytes[63] = 99;
        write_file(db, bytes);
    }
    std::string warning;
    const auto ledger = open_ledger(config, warning);
    EXPECT_NE(warning.find("只保存在内存中"), std::string::npos) << warning;
    EXPECT_FALSE(fs::exists(db + ".damaged")) << "a newer version's ledger is not this one's to move";
}

}  // namespace
