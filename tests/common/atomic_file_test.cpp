#include "common/atomic_file.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/other_user.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quorlin::test::read_file;
using quorlin::test::TempDir;
using quorlin::test::write_file;

TEST(WriteFileAtomically, ReplacesContentAndKeepsPermissionsAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.file("settings.json");
    write_file(path, "old content that is longer");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    ASSERT_FALSE(quorlin::write_file_atomically(path, "new"));

    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, RefusesAFileMarkedReadOnlyAndKeepsItsContent) {
    TempDir dir;
    const std::string path = dir.file("settings.json");
    write_file(path, "old");
    fs::permissions(path, fs::perms::owner_read);

    const auto error = quorlin::write_file_atomically(path, "new");

    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Permission denied"), std::string::npos) << *error;
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, ReportsAMissingFolder) {
    TempDir dir;
    const auto error = quorlin::write_file_atomically(dir.file("no/such/folder/x.json"), "x");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
}

struct LinkCase {
    std::string name;
    // Links made in order, each as (link, what it points to), all inside
    // the test folder; "settings.json" is the one written through.
    std::vector<std::pair<std::string, std::string>> links;
    std::string target;  // relative to the test folder
};

class WriteThroughLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(WriteThroughLinkTest, WritesTheTargetAndKeepsTheLink) {
    const LinkCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir.path() / "real");
    for (const auto& [link, to] : c.links) {
        const std::string pointee = to.rfind("ABS:", 0) == 0 ? dir.file(to.substr(4)) : to;
        fs::create_symlink(pointee, dir.path() / link);
    }
    if (c.name != "dangling") write_file(dir.file(c.target), "old");

    ASSERT_FALSE(quorlin::write_file_atomically(dir.file("settings.json"), "new"));

    EXPECT_TRUE(fs::is_symlink(dir.path() / "settings.json"));
    EXPECT_EQ(read_file(dir.file(c.target)), "new");
    EXPECT_EQ(quorlin::resolve_links(dir.file("settings.json")), dir.file(c.target));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteThroughLinkTest,
    ::testing::Values(LinkCase{"relative", {{"settings.json", "real/settings.json"}}, "real/settings.json"},
                      LinkCase{"absolute", {{"settings.json", "ABS:real/settings.json"}}, "real/settings.json"},
                      LinkCase{"chain", {{"real/hop", "settings.json"}, {"settings.json", "real/hop"}},
                               "real/settings.json"},
                      LinkCase{"dangling", {{"settings.json", "real/settings.json"}}, "real/settings.json"}),
    [](const auto& info) { return info.param.name; });

TEST(WriteFileAtomically, CreatesANewFileOwnerOnly) {
    TempDir dir;
    const mode_t old_mask = ::umask(022);
    const auto error = quorlin::write_file_atomically(dir.file("new.json"), "x");
    ::umask(old_mask);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(fs::status(dir.file("new.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteFileAtomically, OwnerOnlyNarrowsAFileOthersCanReadAndSaysSo) {
    TempDir dir;
    const std::string path = dir.file("settings.json");
    write_file(path, "old");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    bool narrowed = false;

    ASSERT_FALSE(quorlin::write_file_atomically(path, "secret", /*owner_only=*/true, &narrowed));
    EXPECT_TRUE(narrowed);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_FALSE(quorlin::write_file_atomically(path, "secret", /*owner_only=*/true, &narrowed));
    EXPECT_FALSE(narrowed) << "already owner-only";
}

// Leftovers of a crash are recognised by their name: the writer's process id
// and a number. Only those whose writer is certainly gone may go.
TEST(WriteFileAtomically, ASuccessfulSaveRemovesLeftoversWhoseWriterIsGone) {
    TempDir dir;
    const std::string pid = std::to_string(::getpid());
    struct Leftover {
        std::string name;
        bool removed;
    };
    const std::vector<Leftover> leftovers = {
        {".settings.json.tmp-999999999-0", true},  // no such process
        {".settings.json.tmp-" + pid + "-7", true},  // our id, not ours: an earlier process had it
        {".settings.json.tmp-1-0", false},  // a live process may still rename it
        {".other.json.tmp-999999999-0", false},  // another file's
        {"settings.json.bak", false},
    };
    for (const auto& leftover : leftovers) write_file(dir.file(leftover.name), "partial");

    ASSERT_FALSE(quorlin::write_file_atomically(dir.file("settings.json"), "new"));

    for (const auto& leftover : leftovers) EXPECT_EQ(fs::exists(dir.file(leftover.name)), !leftover.removed) << leftover.name;
}

TEST(WriteFileAtomically, ATemporaryNameLeftByAnEarlierProcessWithOurIdIsSkipped) {
    TempDir dir;
    const std::string pid = std::to_string(::getpid());
    for (int n = 0; n < 64; ++n) write_file(dir.file(".settings.json.tmp-" + pid + "-" + std::to_string(n)), "partial");

    const auto error = quorlin::write_file_atomically(dir.file("settings.json"), "new");

    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(read_file(dir.file("settings.json")), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

struct ReadOnlyFolderCase {
    std::string name;
    bool file_is_theirs;  // the saving user owns the file
    std::string expected_result;
    std::string expected_content;
};

class ReadOnlyFolderTest : public ::testing::TestWithParam<ReadOnlyFolderCase> {};

// Root writes into any folder, so the save runs as an ordinary user: the
// folder belongs to root and refuses that user a new file.
TEST_P(ReadOnlyFolderTest, AWritableFileIsRewrittenInPlaceAndOnlyARealFailureIsReported) {
    const ReadOnlyFolderCase& c = GetParam();
    if (::geteuid() != 0 && !c.file_is_theirs) GTEST_SKIP() << "every file is the test user's own";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path folder = dir.path() / "read-only";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string path = (folder / "settings.json").string();
    write_file(path, "the old content, longer than the new");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    if (c.file_is_theirs) quorlin::test::give_to_other_user(path);

    const std::string result = quorlin::test::run_as_other_user([&] {
        const auto error = quorlin::write_file_atomically(path, "new content");
        return error ? *error : std::string("saved");
    });

    EXPECT_EQ(result.substr(0, c.expected_result.size()), c.expected_result) << result;
    EXPECT_EQ(read_file(path), c.expected_content);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadOnlyFolderTest,
    ::testing::Values(ReadOnlyFolderCase{"OwnFile", true, "saved", "new content"},
                      ReadOnlyFolderCase{"SomeoneElsesFile", false, "Permission denied",
                                         "the old content, longer than the new"}),
    [](const auto& info) { return info.param.name; });
