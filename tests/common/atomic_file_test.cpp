#include "common/atomic_file.h"

#include <filesystem>
#include <gtest/gtest.h>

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
