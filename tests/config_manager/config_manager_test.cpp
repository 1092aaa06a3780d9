#include "config_manager/config_manager.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <climits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <tuple>

#include "support/other_user.h"
#include "support/temp_dir.h"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using quorlin::test::read_file;
using quorlin::test::TempDir;
using quorlin::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::vector<std::string> kDefaultKeys = {"download_path", "use_mirror",  "socks_proxy",     "use_proxy",
                                               "proxy_mode",    "chunk_size",  "max_retries",     "timeout",
                                               "connections", "max_active_downloads", "model_folders",
                                               "access_token", "speed_limit_kbps",
                                               "download_history", "unfinished_downloads"};

std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

class ConfigManagerTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("quorlin_downloader_config.json"); }
    json file_json() const { return json::parse(read_file(path())); }
    void write_config(const json& doc) { write_file(path(), doc.dump(4)); }
    std::vector<std::string> bad_copies() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("quorlin_downloader_config.json.bad-", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // A settings file holding `content`, owned by the other test user (who
    // may write it), in a folder that user may not write to.
    std::string other_users_file_in_read_only_folder(const std::string& content) {
        fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        const fs::path folder = dir.path() / "read-only";
        fs::create_directory(folder);
        const std::string file = (folder / "quorlin_downloader_config.json").string();
        write_file(file, content);
        quorlin::test::give_to_other_user(file);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        return file;
    }
    // Collects the store's notices instead of letting them go to stdout.
    void collect_notices(ConfigManager& config) {
        config.set_notice_handler([this](const std::string& line) { notices.push_back(line); });
    }

    TempDir dir;
    std::vector<std::string> notices;
};

TEST_F(ConfigManagerTest, WithoutAFileUsesTheDefaultsAndWritesNothingUntilTheFirstSet) {
    ConfigManager config(path());

    EXPECT_EQ(config.get("download_path").get<std::string>(),
              (fs::path(std::getenv("HOME")) / "Downloads" / "QuorlinModels").string());
    EXPECT_FALSE(config.get_use_proxy());
    EXPECT_TRUE(config.get_proxies().empty());
    EXPECT_EQ(config.get_mirror_url(), ConfigManager::DEFAULT_MIRROR_URL);
    EXPECT_FALSE(fs::exists(path()));

    config.set("brand_new", 1);
    std::vector<std::string> expected = kDefaultKeys;
    expected.push_back("brand_new");
    EXPECT_EQ(keys_of(file_json()), expected);
}

TEST_F(ConfigManagerTest, WritesTheFileInTheExactLayout) {
    ConfigManager config(path());
    config.set_download_path("/data/模型");
    config.add_download_history("https://quorlin.co/组织/模型/resolve/main/权重.bin", "权重.bin", "completed");
    config.set("自定义", "引号\" 反斜杠\\ 换行\n");
    const std::string ts = config.get_download_history().at(0).timestamp;

    const std::string expected =
        "{\n"
        "    \"download_path\": \"/data/模型\",\n"
        "    \"use_mirror\": false,\n"
        "    \"socks_proxy\": \"\",\n"
        "    \"use_proxy\": false,\n"
        "    \"proxy_mode\": \"global\",\n"
        "    \"chunk_size\": 8192,\n"
        "    \"max_retries\": 3,\n"
        "    \"timeout\": 30,\n"
        "    \"connections\": 8,\n"
        "    \"max_active_downloads\": 3,\n"
        "    \"model_folders\": false,\n"
        "    \"access_token\": \"\",\n"
        "    \"speed_limit_kbps\": 0,\n"
        "    \"download_history\": [\n"
        "        {\n"
        "            \"url\": \"https://quorlin.co/组织/模型/resolve/main/权重.bin\",\n"
        "            \"filename\": \"权重.bin\",\n"
        "            \"status\": \"completed\",\n"
        "            \"timestamp\": \"" + ts + "\"\n"
        "        }\n"
        "    ],\n"
        "    \"unfinished_downloads\": [],\n"
        "    \"自定义\": \"引号\\\" 反斜杠\\\\ 换行\\n\"\n"
        "}";
    EXPECT_EQ(read_file(path()), expected);
}

TEST_F(ConfigManagerTest, MergesALoadedFileOverTheDefaultsKeepingKeyOrder) {
    const std::string original = R"({"zzz_extra": [1, 2], "use_mirror": true, "aaa_extra": "x"})";
    write_file(path(), original);
    ConfigManager config(path());

    EXPECT_TRUE(config.get_use_mirror());
    EXPECT_EQ(read_file(path()), original) << "loading must not write the file";

    config.set_use_proxy(true);
    std::vector<std::string> expected = kDefaultKeys;
    expected.push_back("zzz_extra");
    expected.push_back("aaa_extra");
    const json saved = file_json();
    EXPECT_EQ(keys_of(saved), expected);
    EXPECT_EQ(saved["use_mirror"], true);
    EXPECT_EQ(saved["zzz_extra"], json::array({1, 2}));
}

TEST_F(ConfigManagerTest, FallsBackToTheDefaultsForUnreadableFiles) {
    const std::vector<std::string> contents = {
        "{not json",
        "[1, 2, 3]",
        "\"just text\"",
        std::string("{\"socks_proxy\": \"\xff\xfe\"}"),  // not UTF-8
        "",
    };
    for (const std::string& content : contents) {
        write_file(path(), content);
        ConfigManager config(path());
        EXPECT_EQ(config.get("use_mirror"), false) << content;
        EXPECT_EQ(read_file(path()), content) << "the file stays untouched until a set";

        config.set_use_mirror(true);
        const json saved = file_json();
        EXPECT_EQ(keys_of(saved), kDefaultKeys);
        EXPECT_EQ(saved["use_mirror"], true);
    }
}

TEST_F(ConfigManagerTest, ValuesOfTheWrongTypeNeverBreakTheTypedGetters) {
    write_file(path(), R"({
        "download_path": 17, "use_mirror": 1, "socks_proxy": null, "use_proxy": "yes",
        "proxy_mode": ["global"], "max_retries": "3", "timeout": 12.9,
        "download_history": 5, "unfinished_downloads": {"url": "x"}
    })");
    ConfigManager config(path());

    EXPECT_FALSE(config.get_use_mirror());
    EXPECT_FALSE(config.get_use_proxy());
    EXPECT_EQ(config.get_socks_proxy(), "");
    EXPECT_EQ(config.get_proxy_mode(), "global");
    EXPECT_TRUE(config.get_proxies(false).empty());
    EXPECT_EQ(config.get_int("max_retries", 3), 3);
    EXPECT_EQ(config.get_int("timeout", 30), 12);
    EXPECT_TRUE(config.get_download_history().empty());
    EXPECT_TRUE(config.get_unfinished_downloads().empty());
    // `get` itself hands back what is stored.
    EXPECT_EQ(config.get("use_proxy"), "yes");

    config.remove_unfinished_download("/p", "x");
    config.update_unfinished_download_status("/p", "x", "paused");
    EXPECT_EQ(file_json()["unfinished_downloads"], json({{"url", "x"}})) << "a value that is no list stays as written";

    config.add_download_history("u", "a.bin", "downloading");
    ASSERT_EQ(config.get_download_history().size(), 1u);
    EXPECT_EQ(config.get_download_history()[0].filename, "a.bin");
}

TEST_F(ConfigManagerTest, ConnectionsAreClampedAndWrongTypesGiveTheDefault) {
    const std::vector<std::pair<json, int>> cases = {
        {json(), 8},   {4, 4},    {1, 1},        {16, 16},     {0, 1},  {-3, 1},
        {17, 16},      {1000, 16}, {"4", 8},     {true, 8},    {6.7, 6}, {json::array({4}), 8},
    };
    for (const auto& [stored, expected] : cases) {
        json doc = json::object();
        if (!stored.is_null()) doc["connections"] = stored;
        write_config(doc);
        ConfigManager config(path());
        EXPECT_EQ(config.get_connections(), expected) << stored.dump();
    }
}

TEST_F(ConfigManagerTest, DownloadsAtOnceAreClampedAndModelFoldersNeedABoolean) {
    const std::vector<std::tuple<json, int, json, bool>> cases = {
        {json(), 3, json(), false}, {1, 1, true, true},      {16, 16, false, false},
        {0, 1, "true", false},      {40, 16, 1, false},      {"5", 3, json::array({true}), false},
    };
    for (const auto& [limit, expected_limit, folders, expected_folders] : cases) {
        json doc = json::object();
        if (!limit.is_null()) doc["max_active_downloads"] = limit;
        if (!folders.is_null()) doc["model_folders"] = folders;
        write_config(doc);
        ConfigManager config(path());
        EXPECT_EQ(config.get_max_active_downloads(), expected_limit) << limit.dump();
        EXPECT_EQ(config.get_model_folders(), expected_folders) << folders.dump();
    }
}

TEST_F(ConfigManagerTest, RecordOperationsSkipUnreadableRecordsAndKeepThemInTheFile) {
    const json odd_history = json::array({7, {{"url", "u"}, {"filename", 42}, {"status", "completed"}}});
    const json odd_unfinished = json::array({"text", {{"url", 1}, {"filename", "a.bin"}}});
    json doc = {{"download_history", odd_history}, {"unfinished_downloads", odd_unfinished}};
    doc["unfinished_downloads"].push_back(
        {{"url", "u2"}, {"filename", 9}, {"save_path", "/p"}, {"status", "paused"}, {"timestamp", "t"}});
    write_config(doc);
    ConfigManager config(path());

    EXPECT_TRUE(config.get_download_history().empty());
    EXPECT_TRUE(config.get_unfinished_downloads().empty());

    config.add_download_history("u", "42", "completed");
    config.add_unfinished_download("v", "b.bin", "/p");
    config.update_unfinished_download_status("/p", "b.bin", "downloading");

    const json saved = file_json();
    ASSERT_EQ(saved["download_history"].size(), 3u);
    EXPECT_EQ(saved["download_history"][0], odd_history[0]);
    EXPECT_EQ(saved["download_history"][1], odd_history[1]);
    EXPECT_EQ(saved["download_history"][2]["filename"], "42");
    ASSERT_EQ(saved["unfinished_downloads"].size(), 4u);
    EXPECT_EQ(saved["unfinished_downloads"][0], odd_unfinished[0]);
    EXPECT_EQ(saved["unfinished_downloads"][1], odd_unfinished[1]);
    EXPECT_EQ(saved["unfinished_downloads"][2]["status"], "paused");
    EXPECT_EQ(saved["unfinished_downloads"][3]["url"], "v");
    EXPECT_EQ(saved["unfinished_downloads"][3]["status"], "downloading");
    ASSERT_EQ(config.get_unfinished_downloads().size(), 1u);
}

TEST_F(ConfigManagerTest, AFailedSaveKeepsTheChangeInMemoryAndTheNextSaveWritesIt) {
    ConfigManager config(path());
    config.set_socks_proxy("127.0.0.1:1080");
    const std::string before = read_file(path());
    fs::permissions(path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    ::testing::internal::CaptureStdout();
    config.set_use_mirror(true);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_THAT(printed, HasSubstr("保存配置失败: "));
    EXPECT_THAT(printed, HasSubstr("Permission denied"));
    EXPECT_TRUE(config.get_use_mirror());
    EXPECT_EQ(read_file(path()), before);
    EXPECT_FALSE(config.save_config());

    fs::permissions(path(), fs::perms::owner_write, fs::perm_options::add);
    config.set_use_proxy(true);
    EXPECT_EQ(file_json()["use_mirror"], true);
    EXPECT_EQ(file_json()["use_proxy"], true);
}

TEST_F(ConfigManagerTest, DownloadPathCreatesEveryMissingFolderAndRejectsAnEmptyPath) {
    ConfigManager config(path());
    const std::string nested = dir.file("a/b/c");
    config.set_download_path(nested);
    EXPECT_EQ(config.get_download_path(), nested);
    EXPECT_TRUE(fs::is_directory(nested));

    config.set_download_path("");
    EXPECT_THROW(config.get_download_path(), fs::filesystem_error);

    write_file(dir.file("plain_file"), "x");
    config.set_download_path(dir.file("plain_file/sub"));
    EXPECT_THROW(config.get_download_path(), fs::filesystem_error);
}

struct ProxyCase {
    bool use_proxy;
    std::string address;
    std::string mode;
    bool proxied_for_download;
    bool proxied_for_resolve;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.use_proxy << "/'" << c.address << "'/" << c.mode; }

class ProxyMapTest : public ConfigManagerTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyMapTest, FollowsTheSwitchAddressAndMode) {
    const ProxyCase& c = GetParam();
    ConfigManager config(path());
    config.set_use_proxy(c.use_proxy);
    config.set_socks_proxy(c.address);
    config.set_proxy_mode(c.mode);

    const ProxyMap proxied = {{"http", "socks5h://" + c.address}, {"https", "socks5h://" + c.address}};
    EXPECT_EQ(config.get_proxies(true), c.proxied_for_download ? proxied : ProxyMap{});
    EXPECT_EQ(config.get_proxies(false), c.proxied_for_resolve ? proxied : ProxyMap{});
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyMapTest,
                         ::testing::Values(ProxyCase{false, "127.0.0.1:1080", "global", false, false},
                                           ProxyCase{true, "", "global", false, false},
                                           ProxyCase{true, "127.0.0.1:1080", "global", true, true},
                                           ProxyCase{true, " host:1 ", "global", true, true},
                                           ProxyCase{true, "127.0.0.1:1080", "resolve_only", false, true},
                                           ProxyCase{true, "127.0.0.1:1080", "GLOBAL", false, false}));

json history_of(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"url", "u" + std::to_string(i)},
                        {"filename", "f" + std::to_string(i)},
                        {"status", "completed"},
                        {"timestamp", "2026-01-01T00:00:00"}});
    }
    return list;
}

struct CapCase {
    int stored;
    std::string filename;
    size_t expected_size;
    std::string expected_first;
    std::string expected_last;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.stored << "+" << c.filename; }

class HistoryCapTest : public ConfigManagerTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(HistoryCapTest, KeepsTheLastFiftyOnlyWhenARecordIsAdded) {
    const CapCase& c = GetParam();
    write_config({{"download_history", history_of(c.stored)}});
    ConfigManager config(path());

    config.add_download_history("https://new", c.filename, "downloading");

    const json history = file_json()["download_history"];
    ASSERT_EQ(history.size(), c.expected_size);
    EXPECT_EQ(history.front()["filename"], c.expected_first);
    EXPECT_EQ(history.back()["filename"], c.expected_last);
    for (const auto& record : history) {
        if (record["filename"] == c.filename) {
            EXPECT_EQ(record["url"], "https://new");
            EXPECT_EQ(record["status"], "downloading");
            EXPECT_EQ(keys_of(record), (std::vector<std::string>{"url", "filename", "status", "timestamp"}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HistoryCapTest,
                         ::testing::Values(CapCase{0, "new.bin", 1, "new.bin", "new.bin"},
                                           CapCase{50, "new.bin", 50, "f1", "new.bin"},
                                           CapCase{50, "f0", 50, "f0", "f49"},
                                           CapCase{60, "f5", 60, "f0", "f59"},
                                           CapCase{60, "new.bin", 50, "f11", "new.bin"}));

TEST_F(ConfigManagerTest, HistoryWithoutAnAddressStoresAnEmptyUrl) {
    ConfigManager config(path());
    config.add_download_history("https://first", "a.bin", "downloading");
    config.add_download_history("", "a.bin", "completed");
    const auto history = config.get_download_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].url, "");
    EXPECT_EQ(history[0].status, "completed");

    config.clear_download_history();
    EXPECT_EQ(file_json()["download_history"], json::array());
}

TEST_F(ConfigManagerTest, OriginalUrlIsOmittedOnlyWhenANewRecordWouldRepeatItsUrl) {
    ConfigManager config(path());
    config.add_unfinished_download("https://same", "a.bin", "/p", "paused", "https://same");
    config.add_unfinished_download("https://resolved", "b.bin", "/p", "paused", "https://typed");
    config.add_unfinished_download("https://plain", "c.bin", "/p");

    json records = file_json()["unfinished_downloads"];
    EXPECT_FALSE(records[0].contains("original_url"));
    EXPECT_EQ(keys_of(records[1]), (std::vector<std::string>{"url", "filename", "save_path", "status", "timestamp",
                                                             "original_url", "fingerprint"}));
    EXPECT_EQ(records[1]["original_url"], "https://typed");
    EXPECT_FALSE(records[2].contains("original_url"));

    // Updating: any given typed address is stored, even one equal to the url;
    // none given leaves an existing one alone.
    config.add_unfinished_download("https://same", "a.bin", "/p", "downloading", "https://same");
    config.add_unfinished_download("https://resolved", "b.bin", "/p", "paused");
    records = file_json()["unfinished_downloads"];
    EXPECT_EQ(records[0]["original_url"], "https://same");
    EXPECT_EQ(records[0]["status"], "downloading");
    EXPECT_EQ(keys_of(records[0]).back(), "original_url");
    EXPECT_EQ(records[1]["original_url"], "https://typed");

    const auto restored = config.get_unfinished_downloads();
    ASSERT_EQ(restored.size(), 3u);
    EXPECT_EQ(restored[1].original_url, "https://typed");
    EXPECT_EQ(restored[2].original_url, "");
}

TEST_F(ConfigManagerTest, TheDigestIsStoredOnlyWhenKnownAndNeverForgottenByAnUpdate) {
    ConfigManager config(path());
    const std::string digest(64, 'a');
    config.add_unfinished_download("https://plain", "a.bin", "/p");
    config.add_unfinished_download("https://checked", "b.bin", "/p", "paused", "https://typed", digest);
    json records = file_json()["unfinished_downloads"];
    EXPECT_EQ(keys_of(records[0]),
              (std::vector<std::string>{"url", "filename", "save_path", "status", "timestamp", "fingerprint"}));
    EXPECT_EQ(keys_of(records[1])[6], "sha256");
    EXPECT_EQ(records[1]["sha256"], digest);

    // A pause before the digest was known passes none: the stored one stays.
    config.add_unfinished_download("https://checked", "b.bin", "/p", "paused", "https://typed");
    config.add_unfinished_download("https://plain", "a.bin", "/p", "paused", "", digest);
    const auto restored = config.get_unfinished_downloads();
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0].sha256, digest);
    EXPECT_EQ(restored[1].sha256, digest);
}

TEST_F(ConfigManagerTest, RecordsAreKnownByTheirFileAndDuplicatesChangeOnlyTheFirstButAreAllRemoved) {
    json unfinished = json::array();
    for (const char* url : {"https://one", "https://two"}) {
        unfinished.push_back({{"url", url}, {"filename", "dup.bin"}, {"save_path", "/p"},
                              {"status", "paused"}, {"timestamp", "2026-01-01T00:00:00"}});
    }
    unfinished.push_back({{"filename", "no-url"}});
    write_config({{"unfinished_downloads", unfinished}});
    ConfigManager config(path());

    config.update_unfinished_download_status("/p", "dup.bin", "downloading");
    // The same address saved under another name, or the same name in another
    // folder, is another file: its own record.
    config.add_unfinished_download("https://one", "renamed", "/p");
    config.add_unfinished_download("https://one", "dup.bin", "/q");
    json records = file_json()["unfinished_downloads"];
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]["status"], "downloading");
    EXPECT_EQ(records[1]["status"], "paused");
    EXPECT_EQ(records[3]["filename"], "renamed");
    EXPECT_EQ(records[4]["save_path"], "/q");

    const std::string before = read_file(path());
    config.update_unfinished_download_status("/p", "absent", "paused");
    config.remove_unfinished_download("/p", "absent");
    EXPECT_EQ(file_json(), json::parse(before));

    config.remove_unfinished_download("/p", "dup.bin");
    records = file_json()["unfinished_downloads"];
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], json({{"filename", "no-url"}}));
    EXPECT_EQ(records[2]["save_path"], "/q");
}

TEST_F(ConfigManagerTest, HistoryRecordsAreKnownByFolderAndNameAndKeepTheFileAsWritten) {
    write_config({{"download_history",
                   json::array({{{"url", "https://old"}, {"filename", "old.bin"}, {"status", "completed"},
                                 {"timestamp", "2026-01-01T00:00:00"}}})}});
    ConfigManager config(path());
    const FileFingerprint print{42, 1'700'000'000'123'456'789, 77};
    config.add_download_history("https://a", "f.bin", "completed", "/one", FileFacts{print, "\"e\"", ""});
    config.add_download_history("https://a", "f.bin", "error", "/two", FileFacts{});
    // A record from before folders were kept stands for the name anywhere.
    config.add_download_history("https://new", "old.bin", "downloading", "/three");

    const auto history = config.get_download_history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].save_path, "/three");
    EXPECT_TRUE(history[0].is_legacy) << "it has not been given a fingerprint yet";
    EXPECT_EQ(history[1].save_path, "/one");
    EXPECT_EQ(history[1].fingerprint, print);
    EXPECT_EQ(history[1].etag, "\"e\"");
    EXPECT_FALSE(history[1].is_legacy);
    EXPECT_EQ(history[2].status, "error");
    EXPECT_FALSE(history[2].fingerprint);
    EXPECT_FALSE(history[2].is_legacy) << "null: the program wrote no file there";
    EXPECT_TRUE(file_json()["download_history"][2]["fingerprint"].is_null());

    EXPECT_TRUE(config.remove_download_history("/two", "f.bin"));
    EXPECT_FALSE(config.remove_download_history("/two", "f.bin"));
    ASSERT_EQ(config.get_download_history().size(), 2u);
    EXPECT_EQ(config.get_download_history()[1].save_path, "/one");
}

TEST_F(ConfigManagerTest, ConcurrentWritersLoseNoChange) {
    ConfigManager config(path());
    config.set("counter", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&config, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i) + ".bin";
                config.add_download_history("https://x/" + name, name, "downloading");
                config.add_unfinished_download("https://x/" + name, name, "/p");
            }
        });
    }
    threads.emplace_back([&config] {
        for (int i = 0; i < 40; ++i) config.set_socks_proxy("proxy-" + std::to_string(i));
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&config] {
            for (int i = 0; i < 25; ++i) {
                auto guard = config.lock();
                const int value = config.get("counter").get<int>();
                config.set("counter", value + 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    ConfigManager reloaded(path());
    EXPECT_EQ(reloaded.get_download_history().size(), 40u);
    EXPECT_EQ(reloaded.get_unfinished_downloads().size(), 40u);
    EXPECT_EQ(reloaded.get_socks_proxy(), "proxy-39");
    EXPECT_EQ(reloaded.get("counter"), 50);
}

// A settings file as the program writes it, with history, the mirror on and
// a proxy: the user's data that an unreadable file must not take with it.
std::string settings_with_history() {
    json doc = ConfigManager::DEFAULT_CONFIG;
    doc["use_mirror"] = true;
    doc["socks_proxy"] = "127.0.0.1:1080";
    doc["download_history"] = history_of(10);
    return doc.dump(4);
}

std::string nested(size_t depth) { return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}"; }

struct UnreadableCase {
    std::string name;
    std::string content;
    bool copied;
};

class UnreadableFileTest : public ConfigManagerTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFileTest, TheFirstSaveKeepsACopyOfAFileThatCouldNotBeRead) {
    const UnreadableCase& c = GetParam();
    write_file(path(), c.content);
    ConfigManager config(path());
    collect_notices(config);
    EXPECT_TRUE(bad_copies().empty()) << "loading copies nothing";

    config.set_use_proxy(true);
    config.set_use_mirror(false);
    config.set_proxy_mode("global");

    const auto copies = bad_copies();
    if (!c.copied) {
        EXPECT_TRUE(copies.empty());
        EXPECT_TRUE(notices.empty());
        return;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(copies[0], ::testing::MatchesRegex("quorlin_downloader_config\\.json\\.bad-[0-9]{8}-[0-9]{6}"));
    EXPECT_EQ(read_file(dir.file(copies[0])), c.content);
    EXPECT_EQ(fs::status(dir.file(copies[0])).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THAT(notices, ElementsAre("配置文件无法读取，原文件已另存为: " + dir.file(copies[0])));
    EXPECT_EQ(file_json()["use_proxy"], true);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableFileTest,
    ::testing::Values(
        UnreadableCase{"ThreeBytesShort", settings_with_history().substr(0, settings_with_history().size() - 3), true},
        UnreadableCase{"TopLevelArray", "[1, 2, 3]", true},
        UnreadableCase{"NotUtf8", "{\"socks_proxy\": \"\xff\xfe\"}", true},
        UnreadableCase{"NestedTooDeep", nested(600), true},
        UnreadableCase{"NestedAHundredThousandDeep", nested(100000), true},
        UnreadableCase{"Empty", "", false},
        UnreadableCase{"Readable", settings_with_history(), false},
        UnreadableCase{"NestedAsDeepAsAllowed", nested(511), false},
        UnreadableCase{"NumberBeyondDoubleRange", "{\"timeout\": 1e999}", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigManagerTest, OnlyTheNewestThreeCopiesOfAnUnreadableFileAreKept) {
    for (const char* old : {"20200101-000000", "20210101-000000", "20220101-000000"}) {
        write_file(dir.file(std::string("quorlin_downloader_config.json.bad-") + old), old);
    }
    write_file(path(), "{broken");
    ConfigManager config(path());
    collect_notices(config);

    config.set_use_mirror(true);

    const auto copies = bad_copies();
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0], "quorlin_downloader_config.json.bad-20210101-000000");
    EXPECT_EQ(read_file(dir.file(copies[2])), "{broken");
}

// Starts with a broken file, quicker than the clock's seconds: every notice
// names a copy that is there, and the three kept are the newest.
TEST_F(ConfigManagerTest, TheCopyJustMadeIsNeverDroppedAndTheNewestThreeStay) {
    const std::string notice = "配置文件无法读取，原文件已另存为: ";
    for (int start = 0; start < 10; ++start) {
        const std::string broken = "{broken " + std::to_string(start);
        write_file(path(), broken);
        ConfigManager config(path());
        notices.clear();
        collect_notices(config);
        config.set_use_mirror(true);
        ASSERT_EQ(notices.size(), 1u) << start;
        ASSERT_EQ(notices[0].rfind(notice, 0), 0u) << notices[0];
        EXPECT_EQ(read_file(notices[0].substr(notice.size())), broken) << start;
    }
    std::vector<std::string> kept;
    for (const auto& name : bad_copies()) kept.push_back(read_file(dir.file(name)));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"{broken 7", "{broken 8", "{broken 9"}));
}

TEST_F(ConfigManagerTest, HugeWholeNumbersSaturateBeforeEachGettersRange) {
    write_file(path(), R"({"max_retries": 18446744073709551615, "timeout": 9223372036854775808,
                           "connections": 18446744073709551615})");
    ConfigManager config(path());

    EXPECT_EQ(config.get_int("max_retries", 3), LLONG_MAX);
    EXPECT_EQ(config.get_int("timeout", 30), LLONG_MAX);
    EXPECT_EQ(config.get_connections(), 16);
}

// The in-place rewrite of a read-only folder must not take the place of the
// copy: when no copy can be kept, the unreadable original stays as it is.
TEST_F(ConfigManagerTest, AnUnreadableFileInAReadOnlyFolderIsNeverOverwrittenWithoutItsCopy) {
    const std::string file = other_users_file_in_read_only_folder("{\"use_mirror\": true, \"download_history\": [");

    const std::string result = quorlin::test::run_as_other_user([&] {
        ConfigManager config(file);
        ::testing::internal::CaptureStdout();
        const bool first = config.save_config();
        std::string printed = ::testing::internal::GetCapturedStdout();
        return std::string(first ? "saved" : "refused") + "|" + printed;
    });

    EXPECT_THAT(result, ::testing::StartsWith("refused|保存配置失败: 无法另存无法读取的原配置文件: Permission denied"));
    EXPECT_EQ(read_file(file), "{\"use_mirror\": true, \"download_history\": [");
}

TEST_F(ConfigManagerTest, AWritableFileInAReadOnlyFolderIsStillSaved) {
    const std::string file = other_users_file_in_read_only_folder(settings_with_history());

    const std::string result = quorlin::test::run_as_other_user([&] {
        ConfigManager config(file);
        ::testing::internal::CaptureStdout();
        config.set_use_mirror(false);
        return ::testing::internal::GetCapturedStdout();
    });

    EXPECT_EQ(result, "") << "nothing failed, so nothing is reported";
    const json saved = json::parse(read_file(file));
    EXPECT_EQ(saved["use_mirror"], false);
    EXPECT_EQ(saved["download_history"].size(), 10u);
}

TEST_F(ConfigManagerTest, ANumberBeyondTheDoubleRangeKeepsTheFileReadable) {
    write_file(path(), R"({"use_mirror": true, "timeout": 1e999, "max_retries": -1e999, "chunk_size": 1.5e400})");
    ConfigManager config(path());

    EXPECT_TRUE(config.get_use_mirror());
    EXPECT_EQ(config.get_int("timeout", 30), LLONG_MAX);
    EXPECT_EQ(config.get_int("max_retries", 3), LLONG_MIN);

    config.set_use_proxy(true);
    ConfigManager reloaded(path());
    EXPECT_TRUE(reloaded.get_use_mirror());
    EXPECT_EQ(reloaded.get("chunk_size"), json(1.7976931348623157e308));
}

TEST_F(ConfigManagerTest, ANewSettingsFileIsOwnerOnly) {
    const mode_t old_mask = ::umask(022);
    {
        ConfigManager config(path());
        config.set_use_mirror(true);
    }
    ::umask(old_mask);
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

struct PasswordCase {
    std::string name;
    fs::perms mode_before;
    std::string proxy;
    fs::perms mode_after;
};

class ProxyPasswordTest : public ConfigManagerTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(ProxyPasswordTest, AFileOthersCanReadIsNarrowedOnceAPasswordIsSaved) {
    const PasswordCase& c = GetParam();
    write_config(ConfigManager::DEFAULT_CONFIG);
    fs::permissions(path(), c.mode_before);
    ConfigManager config(path());
    collect_notices(config);

    config.set_socks_proxy(c.proxy);
    config.set_use_proxy(true);

    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, c.mode_after);
    if (c.mode_after == c.mode_before) {
        EXPECT_TRUE(notices.empty());
    } else {
        EXPECT_THAT(notices, ElementsAre("配置文件保存了代理密码，已将其权限改为仅本人可读写: " + path()));
    }
    EXPECT_EQ(file_json()["socks_proxy"], c.proxy) << "the address is stored as typed";
}

constexpr fs::perms kRw = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kRwR = kRw | fs::perms::group_read;
constexpr fs::perms kRwRR = kRwR | fs::perms::others_read;

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyPasswordTest,
    ::testing::Values(PasswordCase{"WorldReadable", kRwRR, "user:secret@127.0.0.1:1080", kRw},
                      PasswordCase{"GroupReadable", kRwR, "user:secret@127.0.0.1:1080", kRw},
                      PasswordCase{"OthersOnly", kRw | fs::perms::others_read, "user:p@ss@host:1", kRw},
                      PasswordCase{"WithScheme", kRwRR, "socks5://user:secret@host:1080", kRw},
                      PasswordCase{"AlreadyOwnerOnly", kRw, "user:secret@127.0.0.1:1080", kRw},
                      PasswordCase{"NoPassword", kRwRR, "127.0.0.1:1080", kRwRR},
                      PasswordCase{"UserNameOnly", kRwRR, "user@127.0.0.1:1080", kRwRR},
                      PasswordCase{"EmptyPassword", kRwRR, "user:@127.0.0.1:1080", kRwRR}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigManagerTest, AStoredAccessTokenNarrowsTheFileLikeAProxyPassword) {
    write_config(ConfigManager::DEFAULT_CONFIG);
    fs::permissions(path(), kRwRR);
    ConfigManager config(path());
    collect_notices(config);

    config.set_access_token("qt_secret");

    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, kRw);
    EXPECT_THAT(notices, ElementsAre("配置文件保存了访问令牌，已将其权限改为仅本人可读写: " + path()));
    EXPECT_EQ(ConfigManager(path()).get_access_token(), "qt_secret");
}

TEST_F(ConfigManagerTest, TheProxyFieldTakesSocks5SchemesAndNamesOthers) {
    ConfigManager config(path());
    config.set_use_proxy(true);
    for (const std::string typed : {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080", "127.0.0.1:1080"}) {
        config.set_socks_proxy(typed);
        EXPECT_EQ(config.get_proxies(true).at("https"), "socks5h://127.0.0.1:1080") << typed;
        EXPECT_EQ(config.get_proxy_error(), "") << typed;
        EXPECT_EQ(file_json()["socks_proxy"], typed) << "stored as typed";
    }
    config.set_socks_proxy("http://127.0.0.1:8080");
    EXPECT_THAT(config.get_proxy_error(), HasSubstr("不支持的代理协议 \"http\""));
    config.set_use_proxy(false);
    EXPECT_EQ(config.get_proxy_error(), "") << "a proxy not in use stops nothing";
}

}  // namespace

namespace {

// Changes written behind: none is lost at flush or when the store goes, and
// the file is always a whole document (never half of one burst).
TEST(ConfigWriteBehindTest, ChangesReachTheFileAtFlushAndWhenTheStoreGoes) {
    TempDir dir;
    const std::string path = dir.file("quorlin_downloader_config.json");
    {
        ConfigManager config(path);
        // Longer than the test: only flush and the destructor write.
        config.write_behind(std::chrono::hours(1));
        for (int i = 0; i < 60; ++i) {
            config.add_download_history("https://quorlin.co/a/b/resolve/main/f" + std::to_string(i), "f" + std::to_string(i),
                                        "completed", dir.path().string());
        }
        config.flush();
        const json flushed = json::parse(read_file(path));
        EXPECT_EQ(flushed.at("download_history").size(), 50u);
        EXPECT_EQ(flushed.at("download_history").back().at("filename"), "f59");

        config.add_unfinished_download("https://quorlin.co/a/b/resolve/main/big", "big", dir.path().string());
        config.set_use_mirror(true);
    }
    ConfigManager next(path);
    ASSERT_EQ(next.get_unfinished_downloads().size(), 1u);
    EXPECT_EQ(next.get_unfinished_downloads()[0].filename, "big");
    EXPECT_TRUE(next.get_use_mirror());
}

}  // namespace
