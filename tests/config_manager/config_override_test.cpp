/*
 * Loads a ConfigManager from a known JSON file, layers in-memory overrides on top, then triggers
 * saves. Getters are checked against the overrides, the raw file against the stored values, and a
 * second manager on the same path shows that overrides end with their instance.
 */
#include "config_manager/config_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

using json = nlohmann::ordered_json;
using quorlin::test::read_file;
using quorlin::test::TempDir;
using quorlin::test::write_file;

namespace {

// What the user saved; the overrides below must win for this process and
// never reach the file, however many saves the run makes.
const json kStored = {{"use_mirror", false},      {"socks_proxy", "10.0.0.1:1080"}, {"use_proxy", false},
                      {"proxy_mode", "global"},   {"connections", 8}};

TEST(ConfigOverrideTest, GettersSeeOverridesAndSavesNeverWriteThem) {
    TempDir dir;
    const std::string path = dir.file("quorlin_downloader_config.json");
    write_file(path, kStored.dump(4));
    ConfigManager config(path);

    config.set_override("use_mirror", true);
    config.set_override("socks_proxy", "127.0.0.1:9050");
    config.set_override("use_proxy", true);
    config.set_override("proxy_mode", "resolve_only");
    config.set_override("connections", 3);

    EXPECT_TRUE(config.get_use_mirror());
    EXPECT_EQ(config.get_socks_proxy(), "127.0.0.1:9050");
    EXPECT_EQ(config.get_proxy_mode(), "resolve_only");
    // The fallback 8 equals the stored value, so 3 can come only from the override.
    EXPECT_EQ(config.get_int("connections", 8), 3);
    EXPECT_TRUE(config.get_proxies(true).empty());
    EXPECT_EQ(config.get_proxies(false).at("https"), "socks5h://127.0.0.1:9050");

    // Saves made by the run, including a set of an overridden key.
    config.add_download_history("https://quorlin.co/a/b/resolve/main/x.bin", "x.bin", "completed");
    config.add_unfinished_download("https://quorlin.co/a/b/resolve/main/y.bin", "y.bin", dir.path().string());
    // An explicit set does not displace the override: the getter keeps returning resolve_only.
    config.set_proxy_mode("global");
    EXPECT_EQ(config.get_proxy_mode(), "resolve_only");

    // Parsed straight from disk, because config's getters would return the overrides and hide a
    // leak.
    const json saved = json::parse(read_file(path));
    for (const char* key : {"use_mirror", "socks_proxy", "use_proxy", "connections"}) {
        EXPECT_EQ(saved.at(key), kStored.at(key)) << key;
    }
    EXPECT_EQ(saved.at("proxy_mode"), "global");
    // One history entry proves a save reached the file, so the unchanged keys above mean
    // something.
    EXPECT_EQ(saved.at("download_history").size(), 1u);

    ConfigManager next_run(path);
    EXPECT_FALSE(next_run.get_use_mirror());
    // Fallback 0 differs from the stored 8, so 8 must have been read from the file.
    EXPECT_EQ(next_run.get_int("connections", 0), 8);
}

}  // namespace
