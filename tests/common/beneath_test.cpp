#include "common/beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quorlin::BeneathError;
using quorlin::test::read_file;
using quorlin::test::TempDir;
using quorlin::test::write_file;

namespace {

// Every test runs once through openat2 and once through the walk a kernel
// without it gets.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam() && !quorlin::kernel_has_openat2()) GTEST_SKIP() << "this kernel gives no openat2";
        quorlin::force_component_walk_for_tests(GetParam());
    }
    void TearDown() override { quorlin::force_component_walk_for_tests(false); }
};

void write_fd(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

// Every file below `dir` with its content, symlinks by their target.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink()) {
            found[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            found[name] = read_file(entry.path().string());
        } else {
            found[name] = "/";
        }
    }
    return found;
}

TEST_P(Beneath, CreatesNestedFoldersAndFilesBelowTheChosenFolderEvenWhenThatIsASymlink) {
    for (const bool root_is_link : {false, true}) {
        SCOPED_TRACE(root_is_link ? "chosen folder is a symlink" : "chosen folder is missing");
        TempDir tmp;
        fs::path chosen = tmp.path() / "home/downloads";
        fs::path real = chosen;
        if (root_is_link) {
            real = tmp.path() / "disk";
            fs::create_directory(real);
            fs::create_directory_symlink(real, tmp.path() / "downloads");
            chosen = tmp.path() / "downloads";
        }
        const UniqueFd root = quorlin::open_root_folder(chosen.string());

        auto place = quorlin::place_beneath(root.get(), "org/model/onnx/model.onnx.part", true);
        EXPECT_EQ(place.name, "model.onnx.part");
        {
            const UniqueFd file = quorlin::open_beneath(place.dir.get(), place.name, O_WRONLY | O_CREAT | O_EXCL, 0644);
            write_fd(file.get(), "weights");
        }
        EXPECT_EQ(read_file((real / "org/model/onnx/model.onnx.part").string()), "weights");
        // Its own folder is made again without complaint, and is found without being made.
        EXPECT_TRUE(quorlin::make_folders_beneath(root.get(), "org/model/onnx"));
        EXPECT_TRUE(quorlin::open_folder_beneath(root.get(), "org/model"));
        EXPECT_TRUE(quorlin::place_beneath(root.get(), "top.txt", false).dir);

        const UniqueFd again = quorlin::open_beneath(root.get(), "org/model/onnx/model.onnx.part", O_RDONLY);
        char buffer[16] = {};
        EXPECT_EQ(::read(again.get(), buffer, sizeof buffer), 7);
        EXPECT_STREQ(buffer, "weights");

        // Only asked to open, a missing folder stays missing.
        try {
            quorlin::place_beneath(root.get(), "org/other/file", false);
            ADD_FAILURE() << "a missing folder was opened";
        } catch (const BeneathError& error) {
            EXPECT_EQ(error.code(), ENOENT);
        }
        EXPECT_FALSE(fs::exists(real / "org/other"));
    }
}

enum class Op { open_write, open_read, open_create_excl, make_folders, open_folder, place_made, place_opened };

struct Refusal {
    const char* what;
    Op op;
    std::string relative;
    int code;
};

// The folder holds symlinks a hostile or careless neighbour could plant, each
// pointing out of it; whatever is asked, nothing outside may change.
TEST_P(Beneath, RefusesEveryWayOutOfTheFolderAndChangesNothingOutside) {
    const Refusal refusals[] = {
        {"symlinked sub-folder on the way", Op::place_made, "org/model/weights.part", ELOOP},
        {"symlinked sub-folder as the folder made", Op::make_folders, "org", ELOOP},
        {"symlinked sub-folder below the folder made", Op::make_folders, "org/model", ELOOP},
        {"symlinked sub-folder opened", Op::open_folder, "org", ELOOP},
        {"symlinked sub-folder deeper down", Op::place_made, "real/deep/link/x.part", ELOOP},
        {"file through a symlinked sub-folder", Op::open_write, "org/victim", ELOOP},
        {"symlink to a file, written", Op::open_write, "link", ELOOP},
        {"symlink to a file, read", Op::open_read, "link", ELOOP},
        {"symlinked sub-folder, only opened", Op::place_opened, "real/deep/link/victim", ELOOP},
        {"dangling symlink, created", Op::open_write, "dangling", ELOOP},
        {"dangling symlink, created exclusively", Op::open_create_excl, "dangling", EEXIST},
        {"dangling symlink as a folder", Op::make_folders, "dangling/sub", ELOOP},
        {"parent folder", Op::open_write, "../outside/victim", EXDEV},
        {"parent folder in the middle", Op::place_made, "real/../../outside/victim", EXDEV},
        {"parent folder at the end", Op::make_folders, "real/..", EXDEV},
        {"absolute path", Op::open_write, "/etc/hostname", EXDEV},
        {"absolute folder", Op::make_folders, "/tmp/x", EXDEV},
        {"empty part", Op::place_made, "org//x", EINVAL},
        {"dot part", Op::open_write, "real/./x", EINVAL},
        {"empty last name", Op::place_made, "real/", EINVAL},
        {"empty path", Op::open_write, "", EINVAL},
    };

    TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    fs::create_directory(outside);
    write_file((outside / "victim").string(), "secret");
    const fs::path chosen = tmp.path() / "downloads";
    fs::create_directories(chosen / "real/deep");
    fs::create_directory_symlink(outside, chosen / "org");
    fs::create_directory_symlink(outside, chosen / "real/deep/link");
    fs::create_symlink(outside / "victim", chosen / "link");
    fs::create_symlink(outside / "nothing", chosen / "dangling");
    const auto outside_before = contents(outside);
    const auto inside_before = contents(chosen);
    const UniqueFd root = quorlin::open_root_folder(chosen.string());

    const std::map<Op, std::function<void(const std::string&)>> run = {
        {Op::open_write, [&](auto& r) { quorlin::open_beneath(root.get(), r, O_WRONLY | O_CREAT | O_TRUNC, 0644); }},
        {Op::open_read, [&](auto& r) { quorlin::open_beneath(root.get(), r, O_RDONLY); }},
        {Op::open_create_excl, [&](auto& r) { quorlin::open_beneath(root.get(), r, O_WRONLY | O_CREAT | O_EXCL); }},
        {Op::make_folders, [&](auto& r) { quorlin::make_folders_beneath(root.get(), r); }},
        {Op::open_folder, [&](auto& r) { quorlin::open_folder_beneath(root.get(), r); }},
        {Op::place_made, [&](auto& r) { quorlin::place_beneath(root.get(), r, true); }},
        {Op::place_opened, [&](auto& r) { quorlin::place_beneath(root.get(), r, false); }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(std::string(refusal.what) + ": " + refusal.relative);
        try {
            run.at(refusal.op)(refusal.relative);
            ADD_FAILURE() << "was not refused";
        } catch (const BeneathError& error) {
            EXPECT_EQ(error.code(), refusal.code) << error.what();
            // The user is told why, not just that it failed.
            const char* reason = refusal.code == ELOOP ? "符号链接" : refusal.code == EXDEV ? "超出" : "";
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
        EXPECT_EQ(contents(outside), outside_before);
        EXPECT_EQ(contents(chosen), inside_before);
    }
}

INSTANTIATE_TEST_SUITE_P(BothWays, Beneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
