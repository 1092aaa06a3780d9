#include "session/model_folder.h"

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string kHub = std::string("https://") + QUORLIN_TEST_HUB_HOST;
const std::string kMirror = std::string("https://") + QUORLIN_TEST_MIRROR_HOST;

TEST(ModelFolderTest, HubAddressesGiveOrgModelAndPath) {
    struct Case {
        std::string address;
        std::optional<std::string> key;  // nullopt: the flat rule
    };
    const std::vector<Case> cases = {
        {kHub + "/org/model/resolve/main/config.json", "org/model/config.json"},
        {kHub + "/org/model/resolve/main/onnx/fp16/model.onnx?download=true", "org/model/onnx/fp16/model.onnx"},
        {kHub + "/org/model/resolve/v1.0/weights.bin", "org/model/weights.bin"},
        {kHub + "/org/model/resolve/refs%2Fpr%2F3/a%20b.bin", "org/model/a b.bin"},
        {kMirror + "/org/model/resolve/main/tokenizer.json", "org/model/tokenizer.json"},
        {"https://example.com/org/model/resolve/main/config.json", std::nullopt},
        {kHub + "/org/model/raw/main/config.json", std::nullopt},
        {kHub + "/model/resolve/main", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(model_file_path(c.address, QUORLIN_TEST_HUB_HOST, QUORLIN_TEST_MIRROR_HOST), c.key) << c.address;
    }
}

TEST(ModelFolderTest, PathsThatLeaveTheModelFolderAreRefused) {
    for (const std::string path : {"/org/model/resolve/main/../../../etc/passwd", "/org/model/resolve/main/%2E%2E/x",
                                   "/org/model/resolve/main/a/%2e%2e/%2e%2e/%2e%2e/x", "/org/model/resolve/main/a%2Fb",
                                   "/org/model/resolve/main/a%5C..%5Cb", "/org/model/resolve/main/dir/",
                                   "/../model/resolve/main/x", "/org/model/resolve/main//x"}) {
        EXPECT_THROW(model_file_path(kHub + path, QUORLIN_TEST_HUB_HOST, QUORLIN_TEST_MIRROR_HOST), std::invalid_argument) << path;
    }
}

// The window's 文件名, quorlin-dl's -o and a list's out= all name the file;
// with model folders on, it stays inside its model's folder, and a key
// handed back (a retry asks again with it) is not nested a second time.
TEST(ModelFolderTest, AGivenNameStaysInsideTheModelsFolder) {
    quorlin::test::TempDir dir;
    ConfigManager config(dir.file("config.json"));
    QuorlinDownloader engine(config);
    const std::string file = kHub + "/org/model/resolve/main/onnx/model.onnx";
    struct Case {
        std::string address;
        std::string name;
        bool model_folders;
        std::string key;
    };
    const std::vector<Case> cases = {
        {file, "", true, "org/model/onnx/model.onnx"},
        {file, "renamed.onnx", true, "org/model/renamed.onnx"},
        {file, "sub/renamed.onnx", true, "org/model/sub/renamed.onnx"},
        {file, "org/model/renamed.onnx", true, "org/model/renamed.onnx"},
        {file, "renamed.onnx", false, "renamed.onnx"},
        {"https://example.com/files/model.onnx", "renamed.onnx", true, "renamed.onnx"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(download_file_key(read_download_address(c.address, engine.address_rules()), c.name, c.model_folders), c.key) << c.name;
    }
}

}  // namespace
