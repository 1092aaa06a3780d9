/*
 * Checks that options given for one run override the saved settings without being written back.
 * One configuration object serves two engines: the first carries choices, the second has none and
 * must see the stored values. Between them the run saves history, an unfinished download and a
 * setting, each of which could leak the choices into the file.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "support/temp_dir.h"

using json = nlohmann::ordered_json;
using quorlin::test::read_file;
using quorlin::test::TempDir;
using quorlin::test::write_file;

namespace {

// What the user saved. quorlin-dl's options below must win for its own run
// and never reach the file, however many saves the run makes.
const json kStored = {{"use_mirror", false},    {"socks_proxy", "10.0.0.1:1080"}, {"use_proxy", false},
                      {"proxy_mode", "global"}, {"connections", 8},               {"max_retries", 3},
                      {"access_token", "qt_stored"}};

TEST(RunChoicesTest, ADownloadGoesByTheRunsChoicesAndTheFileKeepsTheStoredOnes) {
    TempDir dir;
    const std::string path = dir.file("quorlin_downloader_config.json");
    // The file has to exist before the configuration is built on its path.
    write_file(path, kStored.dump(4));
    ConfigManager config(path);

    EngineOptions options;
    options.choices.use_mirror = true;
    options.choices.socks_proxy = "127.0.0.1:9050";
    options.choices.proxy_mode = "resolve_only";
    options.choices.connections = 40;
    options.choices.max_retries = 7;
    options.choices.access_token = "qt_run";
    QuorlinDownloader run(config, options);

    const DownloadSettings s = run.settings_snapshot();
    // The proxy serves lookups only in this mode, so transfers get none. The stored use_proxy is
    // false, yet the chosen address takes effect for the run. With socks5h the proxy resolves the
    // host names too.
    EXPECT_TRUE(s.transfer_proxies.empty());
    EXPECT_EQ(s.lookup_proxies.at("https"), "socks5h://127.0.0.1:9050");
    EXPECT_TRUE(s.resolve_only);
    EXPECT_EQ(s.connections, 16) << "a chosen count is held to what a download can use";
    EXPECT_EQ(s.max_retries, 7);
    EXPECT_EQ(s.token.token, "qt_run");
    EXPECT_NE(run._get_url_with_mirror(std::string("https://") + HUB_HOST + "/a/b/resolve/main/x.bin")
                  .find(ConfigManager::DEFAULT_MIRROR_URL),
              std::string::npos);

    // Saves made during the run, including one of a key the run chose.
    config.add_download_history("https://quorlin.co/a/b/resolve/main/x.bin", "x.bin", "completed");
    config.add_unfinished_download("https://quorlin.co/a/b/resolve/main/y.bin", "y.bin", dir.path().string());
    config.set_proxy_mode("global");
    // The run's own choice outranks even a value saved while it is going on.
    EXPECT_EQ(run.proxy_choice().mode, "resolve_only");

    const json saved = json::parse(read_file(path));
    // proxy_mode is not compared here because the test has just saved it itself.
    for (const char* key : {"use_mirror", "socks_proxy", "use_proxy", "connections", "max_retries", "access_token"}) {
        EXPECT_EQ(saved.at(key), kStored.at(key)) << key;
    }
    EXPECT_EQ(saved.at("download_history").size(), 1u);

    // The window, or the next run without options, goes by the file.
    QuorlinDownloader window(config);
    const DownloadSettings stored = window.settings_snapshot();
    // An address is stored, but use_proxy is false, so no proxy applies.
    EXPECT_TRUE(stored.lookup_proxies.empty());
    EXPECT_FALSE(window.use_mirror());
    EXPECT_EQ(stored.connections, 8);
    EXPECT_EQ(stored.max_retries, 3);
    EXPECT_EQ(stored.token.token, "qt_stored");
}

}  // namespace
