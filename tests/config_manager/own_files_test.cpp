#include <gtest/gtest.h>

#include <fstream>

#include "config_manager/own_files.h"
#include "support/temp_dir.h"

using quorlin::test::TempDir;

namespace {

void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

}  // namespace

// The name offered instead of a user's file keeps the extension, skips names
// that are taken on disk or by a download that has not written yet, and
// never takes a dot in a sub-folder's name for the extension.
TEST(FreeFileName, KeepsTheExtensionAndSkipsTakenNames) {
    TempDir dir;
    touch(dir.file("w.bin"));
    touch(dir.file("w (1).bin"));
    touch(dir.file("v1.5/config"));
    touch(dir.file("org/m/sub/t.json"));
    const std::string folder = dir.path().string();
    const struct {
        std::string name;
        std::string taken;
        std::string expected;
    } cases[] = {
        {"w.bin", "", "w (2).bin"},
        {"w.bin", "w (2).bin", "w (3).bin"},
        {".env", "", ".env (1)"},
        {"v1.5/config", "", "v1.5/config (1)"},
        {"org/m/sub/t.json", "", "org/m/sub/t (1).json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(free_file_name(folder, c.name, [&](const std::string& n) { return n == c.taken; }), c.expected)
            << c.name;
    }
}
