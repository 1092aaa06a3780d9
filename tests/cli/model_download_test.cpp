// A whole model through the real quorlin-dl against the loopback hub: its
// listing pins one commit, patterns choose files, a rerun fetches nothing, a
// file changed on disk is left alone without --overwrite, and the listing's
// refusals (unknown model, gated model, unsafe paths) say why.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <csignal>
#include <map>
#include <mutex>
#include <sstream>
#include <cstdlib>

#include "cli/cli_process.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "support/content.h"
#include "support/digests.h"
#include "support/gated_file.h"
#include "support/loopback.h"
#include "support/socks_proxy.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/test_server.h"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace quorlin::test;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

const std::string kCommitA = "aaaaaaaaaa0123456789aaaaaaaaaa0123456789";
const std::string kCommitB = "bbbbbbbbbb0123456789bbbbbbbbbb0123456789";
const std::string kToken = "hf_model_token_123";

// The content is held by shared pointer because publish hands it to reply handlers that run after
// publish has returned. With with_digest false the listing carries a null SHA-256, so the program
// has no listed digest to check that file against.
struct ModelFile {
    std::string path;
    std::shared_ptr<const std::string> content;
    bool with_digest = true;
};

class ModelDownloadTest : public ::testing::Test {
protected:
    ModelDownloadTest() {
        // The settings must be on disk before a test starts the program. Mirror and proxy are off
        // here; the test that wants them turns them on by option. Clearing QUORLIN_TOKEN keeps a
        // token from the tester's own shell out of the results.
        const json stored = {{"download_path", downloads().string()}, {"use_mirror", false}, {"use_proxy", false},
                             {"max_retries", 1}};
        write_file(dir.file("quorlin_downloader_config.json"), stored.dump(4));
        ::unsetenv("QUORLIN_TOKEN");
    }
    ~ModelDownloadTest() override { server.stop(); }

    fs::path downloads() const { return dir.path() / "downloads"; }

    // Puts the server's routing in front of a test's own options: one --test-connect-to for each
    // entry, then the CA file, then extra in its given order.
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> out;
        const TransferOptions routing = server.transfer_options();
        for (const auto& entry : routing.connect_to) out.insert(out.end(), {"--test-connect-to", entry});
        out.insert(out.end(), {"--test-ca-file", routing.ca_file});
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // The hub's listing of org/m1 at `commit`, and each file at that commit
    // only. The branch's own address serves other bytes: a download that
    // asked for the branch instead of the commit would get them.
    void publish(const std::string& commit, const std::vector<ModelFile>& files, const std::string& model = "org/m1") {
        json listing = {{"id", model}, {"revision", "main"}, {"commit", commit}, {"files", json::array()}};
        for (const ModelFile& file : files) {
            listing["files"].push_back({{"path", file.path},
                                        {"size", file.content->size()},
                                        {"sha256", file.with_digest ? json(hex(raw_sha256(*file.content))) : json()}});
            const auto content = file.content;
            server.on("/" + model + "/resolve/" + commit + "/" + file.path,
                      [content](const Request& r) { return file_reply(r, content); });
            server.on("/" + model + "/resolve/main/" + file.path,
                      [](const Request& r) { return file_reply(r, std::string("the branch moved on")); });
        }
        set_listing(listing.dump());
        server.on("/api/models/" + model, [this](const Request&) {
            Reply reply;
            reply.body = server_listing();
            reply.headers.emplace_back("Content-Type", "application/json");
            return reply;
        });
    }

    // The listing as served, and another in its place.
    std::string server_listing() {
        std::lock_guard lock(listing_mutex);
        return listing_text;
    }
    void set_listing(const std::string& text) {
        std::lock_guard lock(listing_mutex);
        listing_text = text;
    }

    // Counts requests by path, so listing lookups are left out while branch addresses and repeated
    // attempts are counted. Tests compare the count before and after a run to learn how many files
    // it asked for.
    size_t file_requests() const {
        size_t count = 0;
        for (const Request& r : server.requests())
            if (r.path.find("/resolve/") != std::string::npos) ++count;
        return count;
    }

    TempDir dir;
    std::mutex listing_mutex;
    std::string listing_text;
    TestServer server;
};

// A salt of 1 flips the lowest bit of the first byte, and the default 0 changes nothing. With a
// nonzero salt the size must be at least 1, since content[0] of an empty string is its terminator.
std::shared_ptr<const std::string> bytes(size_t size, char salt = 0) {
    std::string content = make_content(size);
    content[0] = static_cast<char>(content[0] ^ salt);
    return std::make_shared<const std::string>(std::move(content));
}

TEST_F(ModelDownloadTest, AModelIsFetchedAtItsCommitIntoItsFolderAndARerunFetchesNothing) {
    const ModelFile config{"config.json", bytes(1200), false};
    const ModelFile onnx{"onnx/model.onnx", bytes(300 * 1024)};
    const ModelFile readme{"README.md", bytes(500), false};
    publish(kCommitA, {config, onnx, readme});
    const std::vector<std::string> command = {"-m", "org/m1", "--include", "*.json", "--include", "onnx/*"};

    const CliResult run = run_cli(args(command), dir.path());

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file((downloads() / "org/m1/config.json").string()), *config.content);
    EXPECT_EQ(read_file((downloads() / "org/m1/onnx/model.onnx").string()), *onnx.content);
    EXPECT_FALSE(fs::exists(downloads() / "org/m1/README.md")) << "not selected";
    // The first request must be the listing, since the commit and the file names come from it.
    // Without an @revision after the model name the program asks for main.
    EXPECT_EQ(server.requests().front().target, "/api/models/org/m1?revision=main");
    for (const Request& r : server.requests()) {
        if (r.path.find("/resolve/") != std::string::npos) {
            EXPECT_THAT(r.path, HasSubstr("/resolve/" + kCommitA + "/")) << "the commit, never the branch";
        }
    }
    EXPECT_THAT(run.out, ContainsRegex("org/m1/onnx/model.onnx +300.00 KB +完成"));
    const size_t fetched = file_requests();
    EXPECT_EQ(fetched, 2u);

    const CliResult again = run_cli(args(command), dir.path());

    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(file_requests(), fetched) << "a complete copy is not asked for again";
    EXPECT_THAT(again.out, ContainsRegex("org/m1/config.json +[0-9.]+ KB +已是最新"));
    EXPECT_THAT(again.out, ContainsRegex("org/m1/onnx/model.onnx +300.00 KB +已是最新"));

    // The model's page: every file, what is there and what is not.
    const CliResult dry = run_cli(args({"--dry-run", std::string("https://") + HUB_HOST + "/org/m1"}), dir.path());

    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_THAT(dry.out, ContainsRegex("org/m1/onnx/model.onnx +300.00 KB +已是最新"));
    EXPECT_THAT(dry.out, ContainsRegex("org/m1/README.md +500 B +下载"));
    // No pattern is given here, so all three listed files are counted: config.json and model.onnx
    // are on disk, and README.md accounts for the single download of 500 B.
    EXPECT_THAT(dry.out, HasSubstr("共 3 个文件: 下载 1 个 (500 B)，已是最新 2 个"));
    EXPECT_FALSE(fs::exists(downloads() / "org/m1/README.md"));
    // A pattern takes one word: the page after it is still the address.
    const CliResult one = run_cli(args({"--include", "*.md", std::string("https://") + HUB_HOST + "/org/m1", "--dry-run"}),
                                  dir.path());
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_THAT(one.out, HasSubstr("共 1 个文件: 下载 1 个 (500 B)，已是最新 0 个"));
    EXPECT_EQ(file_requests(), fetched) << "a dry run downloads nothing";
}

TEST_F(ModelDownloadTest, AFileChangedOnDiskIsKeptWithoutOverwriteAndFetchedAgainWithIt) {
    const ModelFile config{"config.json", bytes(1200), false};
    const ModelFile weights{"weights.bin", bytes(200 * 1024)};
    publish(kCommitA, {config, weights});
    ASSERT_EQ(run_cli(args({"-m", "org/m1"}), dir.path()).status, 0);
    const fs::path damaged = downloads() / "org/m1/weights.bin";
    std::string edited = *weights.content;
    // Flipping bits in one byte keeps the length at 204800, so the size cannot tell the edited
    // file from the listed one and the SHA-256 has to.
    edited[1000] = static_cast<char>(edited[1000] ^ 0x55);
    fs::remove(damaged);
    write_file(damaged.string(), edited);
    const size_t before = file_requests();

    const CliResult kept = run_cli(args({"-m", "org/m1"}), dir.path());

    EXPECT_EQ(kept.status, 3) << kept.out << kept.err;
    EXPECT_THAT(kept.err, HasSubstr("--overwrite"));
    EXPECT_EQ(read_file(damaged.string()), edited) << "the user's edit stays";
    EXPECT_EQ(file_requests(), before);

    const CliResult replaced = run_cli(args({"-m", "org/m1", "--overwrite"}), dir.path());

    EXPECT_EQ(replaced.status, 0) << replaced.out << replaced.err;
    EXPECT_EQ(read_file(damaged.string()), *weights.content);
    // config.json has no listed digest and is still taken as up to date, so --overwrite replaces
    // what differs and does not fetch the whole model again.
    EXPECT_EQ(file_requests(), before + 1) << "only the damaged file is fetched";
    EXPECT_THAT(replaced.out, ContainsRegex("org/m1/config.json +[0-9.]+ KB +已是最新"));
}

TEST_F(ModelDownloadTest, AModelUpdatedOnTheHubBringsOnlyTheChangedFiles) {
    const ModelFile weights{"weights.bin", bytes(256 * 1024)};
    publish(kCommitA, {{"config.json", bytes(1200), false}, weights});
    ASSERT_EQ(run_cli(args({"-m", "org/m1"}), dir.path()).status, 0);
    // Differs from the first in length, 1300 against 1200. With no digest listed, size and commit
    // are all the new listing offers to tell the two apart.
    const ModelFile new_config{"config.json", bytes(1300, 1), false};
    publish(kCommitB, {new_config, weights});
    const size_t before = file_requests();

    const CliResult run = run_cli(args({"-m", "org/m1"}), dir.path());

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file((downloads() / "org/m1/config.json").string()), *new_config.content)
        << "the program's own file of the earlier commit is replaced without a question";
    EXPECT_EQ(file_requests(), before + 1) << "the weights' SHA-256 is the listed one: not fetched";
    EXPECT_EQ(server.requests().back().path, "/org/m1/resolve/" + kCommitB + "/config.json");
}

// The same download asked for twice (a model and a folder of it, an address
// typed with and without https://) is fetched once, and the run ends well:
// it is no clash of two files.
TEST_F(ModelDownloadTest, TheSameDownloadAskedForTwiceIsFetchedOnce) {
    const ModelFile config{"config.json", bytes(1200)};
    const ModelFile onnx{"onnx/model.onnx", bytes(3000)};
    publish(kCommitA, {config, onnx});
    const std::string folder_page = std::string("https://") + HUB_HOST + "/org/m1/tree/main/onnx";
    const std::string bare = std::string(HUB_HOST) + "/org/m1/resolve/" + kCommitA + "/config.json";

    const CliResult dry = run_cli(args({"--dry-run", "-m", "org/m1", folder_page}), dir.path());
    EXPECT_THAT(dry.out, HasSubstr("共 2 个文件: 下载 2 个")) << dry.out << dry.err;
    const CliResult model = run_cli(args({"-m", "org/m1", folder_page}), dir.path());
    EXPECT_EQ(model.status, 0) << model.out << model.err;
    EXPECT_EQ(file_requests(), 2u);
    EXPECT_EQ(read_file((downloads() / "org/m1/onnx/model.onnx").string()), *onnx.content);

    const CliResult typed = run_cli(args({"-d", "flat", bare, "https://" + bare}), dir.path());
    EXPECT_EQ(typed.status, 0) << typed.out << typed.err;
    EXPECT_EQ(file_requests(), 3u);
    EXPECT_EQ(read_file((dir.path() / "flat/config.json").string()), *config.content);
}

// A model of thousands run again every day (the usual way to keep a copy up
// to date) must not add a line a file to the event log each time.
TEST_F(ModelDownloadTest, TheRerunOfALongModelAddsOneLineToTheEventLog) {
    std::vector<ModelFile> files;
    for (int i = 0; i < 250; ++i) files.push_back({"shards/s" + std::to_string(i) + ".json", bytes(100 + i), false});
    publish(kCommitA, files);
    auto log_lines = [&] { return json::parse(read_file(dir.file("quorlin_downloader.log"))).size(); };
    ASSERT_EQ(run_cli(args({"-q", "-j", "8", "-m", "org/m1"}), dir.path()).status, 0);
    const size_t before = log_lines();

    const CliResult again = run_cli(args({"-q", "-m", "org/m1"}), dir.path());

    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_LT(log_lines() - before, 5u) << "not a line per file found up to date";
    EXPECT_THAT(read_file(dir.file("quorlin_downloader.log")), HasSubstr("250 个文件已是最新（共 250 个文件）"));
}

// --json: standard output is one JSON object per line and nothing else, a
// start and an end for each file and one for the run, with the keys the
// manual page names; the Chinese stays on standard error.
TEST_F(ModelDownloadTest, JsonGivesScriptsOneObjectPerLine) {
    const auto config = bytes(1200), weights = bytes(50 * 1024);
    publish(kCommitA, {{"config.json", config, false}, {"weights.bin", weights}});
    json listing = json::parse(server_listing());
    listing["files"].push_back({{"path", "gone.bin"}, {"size", 10}, {"sha256", nullptr}});
    set_listing(listing.dump());
    auto records = [](const std::string& out) {
        std::vector<json> parsed;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) parsed.push_back(json::parse(line));
        return parsed;
    };

    const CliResult run = run_cli(args({"--json", "-m", "org/m1"}), dir.path());

    EXPECT_EQ(run.status, 8) << run.out << run.err;
    EXPECT_EQ(run.err, "org/m1/gone.bin: 下载失败: 服务器上没有这个文件 (404)\n");
    const std::vector<json> first = records(run.out);
    ASSERT_EQ(first.size(), 7u) << run.out;
    std::map<std::string, json> ends;
    size_t starts = 0;
    for (const json& record : first) {
        if (record["event"] == "start") ++starts;
        if (record["event"] == "end") ends[record["path"].get<std::string>()] = record;
    }
    EXPECT_EQ(starts, 3u);
    const json& saved = ends[(downloads() / "org/m1/weights.bin").string()];
    EXPECT_EQ(saved["address"], "https://" + std::string(HUB_HOST) + "/org/m1/resolve/" + kCommitA + "/weights.bin");
    EXPECT_EQ(saved["size"], 50 * 1024);
    EXPECT_EQ(saved["sha256"], hex(raw_sha256(*weights)));
    EXPECT_EQ(saved["outcome"], "verified");
    EXPECT_TRUE(saved["reason"].is_null());
    EXPECT_EQ(saved["exit_class"], 0);
    const json& gone = ends[(downloads() / "org/m1/gone.bin").string()];
    EXPECT_EQ(gone["outcome"], "failed");
    EXPECT_EQ(gone["reason"], "服务器上没有这个文件 (404)");
    EXPECT_EQ(gone["exit_class"], 8);
    EXPECT_EQ(first.back(), json::parse(R"({"event":"run_end","files":3,"completed":2,"failed":1,"unusable":0,)"
                                        R"("exit_status":8,"interrupted":false})"));

    // Found up to date: an end without a start. A dry run: one plan each.
    const std::vector<json> again = records(run_cli(args({"--json", "-m", "org/m1", "--exclude", "gone.bin"}), dir.path()).out);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0]["event"], "end");
    EXPECT_EQ(again[0]["outcome"], "up_to_date");
    const std::vector<json> plan = records(run_cli(args({"--json", "--dry-run", "-m", "org/m1"}), dir.path()).out);
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[2]["event"], "plan");
    EXPECT_EQ(plan[2]["action"], "download");
    EXPECT_EQ(plan[0]["action"], "up_to_date");
    EXPECT_EQ(plan[3]["event"], "run_end");
}

// A look at what a run would do changes nothing: no download folder, no
// ledger, no event log, whatever the listing says.
TEST_F(ModelDownloadTest, ADryRunWritesNothing) {
    const auto config = bytes(1200);
    publish(kCommitA, {{"config.json", config}, {"onnx/model.onnx", bytes(3000)}});

    const CliResult dry = run_cli(args({"--dry-run", "-m", "org/m1"}), dir.path());

    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("共 2 个文件: 下载 2 个"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"quorlin_downloader_config.json"});

    // Nor when the run has something to say: a listing that cannot be had,
    // a listed path refused, a file of the user's found equal to the listing.
    json listing = json::parse(server_listing());
    listing["files"].push_back({{"path", "../escape.bin"}, {"size", 3}, {"sha256", nullptr}});
    set_listing(listing.dump());
    fs::create_directories(downloads() / "org/m1");
    write_file((downloads() / "org/m1/config.json").string(), *config);
    const std::pair<const char*, int> cases[] = {{"org/none", 8}, {"org/m1", 1}};
    for (const auto& [model, status] : cases) {
        const CliResult said = run_cli(args({"--dry-run", "-m", model}), dir.path());
        EXPECT_EQ(said.status, status) << model << said.out << said.err;
        EXPECT_FALSE(fs::exists(dir.file("quorlin_downloader.log"))) << model;
        fs::remove(dir.file("quorlin_downloader.log"));  // each case on its own
    }
}

// A listed size is a promise, most of all for the small files that carry no
// SHA-256: a server's file of another length never counts as done, whether
// its answer says so up front or only its body's end does, and a dry run and
// the next run say the same about it.
TEST_F(ModelDownloadTest, AFileOfAnotherSizeThanListedFailsAndIsNeverUpToDate) {
    const auto longer = bytes(1000), shorter = bytes(10), good = bytes(3000), unsaid = bytes(1000, 1);
    json listing = {{"id", "org/m1"}, {"revision", "main"}, {"commit", kCommitA}, {"files", json::array()}};
    const std::vector<std::tuple<std::string, std::shared_ptr<const std::string>, std::int64_t>> files = {
        {"config.json", longer, 10}, {"vocab.txt", shorter, 1000}, {"good.bin", good, 3000}, {"chunked.json", unsaid, 10}};
    for (const auto& [path, content, listed] : files) {
        listing["files"].push_back({{"path", path}, {"size", listed}, {"sha256", nullptr}});
        const bool chunked = path == "chunked.json";
        server.on("/org/m1/resolve/" + kCommitA + "/" + path, [content, chunked](const Request& r) {
            Reply reply = file_reply(r, content);
            reply.chunked = chunked;  // no length before the body ends
            return reply;
        });
    }
    std::string text = listing.dump();
    server.on("/api/models/org/m1", [&text](const Request&) {
        Reply reply;
        reply.body = text;
        return reply;
    });
    const fs::path folder = downloads() / "org/m1";

    for (int run_number = 1; run_number <= 2; ++run_number) {
        const CliResult run = run_cli(args({"-m", "org/m1"}), dir.path());

        EXPECT_EQ(run.status, 8) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr("org/m1/config.json: 下载失败: 大小与模型文件列表不符（列表中为 10 B，服务器的文件为 1000 B）\n"));
        EXPECT_THAT(run.err, HasSubstr("org/m1/vocab.txt: 下载失败: 大小与模型文件列表不符（列表中为 1000 B，服务器的文件为 10 B）\n"));
        EXPECT_THAT(run.err, HasSubstr("org/m1/chunked.json: 下载失败: 大小与模型文件列表不符（列表中为 10 B，服务器的文件为 1000 B），文件已移到 " +
                                       (folder / "chunked.json.size-mismatch").string() + "\n"));
        EXPECT_THAT(run.out, ContainsRegex("org/m1/config.json +10 B +失败: 大小与模型文件列表不符"))
            << "the table shows the listed size";
        for (const char* name : {"config.json", "vocab.txt", "chunked.json"}) {
            EXPECT_FALSE(fs::exists(folder / name)) << name << ", run " << run_number;
            EXPECT_FALSE(fs::exists(folder / (std::string(name) + ".part"))) << name << ", run " << run_number;
        }
        EXPECT_EQ(read_file((folder / "good.bin").string()), *good);
        fs::remove(folder / "chunked.json.size-mismatch");

        const CliResult dry = run_cli(args({"--dry-run", "-m", "org/m1"}), dir.path());
        EXPECT_THAT(dry.out, HasSubstr("下载 3 个 (1020 B)，已是最新 1 个")) << dry.out;
    }

    // A file an earlier release finished at the server's length is its own
    // copy of another file: it stays, and is not called up to date.
    const fs::path old_copy = folder / "config.json";
    listing["files"][0]["size"] = 1000;
    text = listing.dump();
    ASSERT_EQ(run_cli(args({"-m", "org/m1", "--include", "config.json"}), dir.path()).status, 0);
    listing["files"][0]["size"] = 10;
    text = listing.dump();
    const CliResult dry = run_cli(args({"--dry-run", "-m", "org/m1", "--include", "config.json"}), dir.path());
    EXPECT_THAT(dry.out, ContainsRegex("org/m1/config.json +10 B +下载")) << dry.out;
    const CliResult rerun = run_cli(args({"-m", "org/m1", "--include", "config.json"}), dir.path());
    EXPECT_EQ(rerun.status, 8) << rerun.out << rerun.err;
    EXPECT_EQ(read_file(old_copy.string()), *longer);
}

// A path this system cannot hold fails its own file, with a Chinese reason,
// and every other file of the model still comes; the summary counts it.
TEST_F(ModelDownloadTest, APathTheSystemCannotHoldFailsThatFileAloneAndTheModelGoesOn) {
    std::string deep;
    for (int i = 0; i < 25; ++i) deep += std::string(200, 'd') + "/";
    const std::vector<ModelFile> files = {{"a.bin", bytes(3000)},
                                          {deep + "x.bin", bytes(5)},
                                          {std::string(256, 'n') + ".bin", bytes(6)},
                                          {"blocked/b.txt", bytes(7)},
                                          {"onnx", bytes(8)},
                                          {"onnx/config.json", bytes(900)}};
    publish(kCommitA, files);
    fs::create_directories(downloads() / "org/m1");
    write_file((downloads() / "org/m1/blocked").string(), "the user's file, where a folder would go");

    const CliResult dry = run_cli(args({"--dry-run", "-m", "org/m1"}), dir.path());
    EXPECT_EQ(dry.status, 3) << dry.out << dry.err;
    EXPECT_THAT(dry.out, HasSubstr("失败: 路径太长（")) << dry.out;

    const CliResult run = run_cli(args({"-m", "org/m1"}), dir.path());

    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_EQ(read_file((downloads() / "org/m1/a.bin").string()), *files[0].content);
    EXPECT_EQ(read_file((downloads() / "org/m1/onnx/config.json").string()), *files[5].content);
    EXPECT_THAT(run.err, ContainsRegex("org/m1/d+\\.\\.\\.d+/x.bin: 下载失败: 路径太长（[0-9]+ 字节），系统最多接受 [0-9]+ 字节，无法保存\n"));
    EXPECT_THAT(run.err, HasSubstr(".bin: 下载失败: 路径中的名称太长（260 字节），文件系统最多接受 250 字节，无法保存"));
    EXPECT_THAT(run.err, HasSubstr("org/m1/blocked/b.txt: 下载失败: 无法创建下载文件夹，路径上有一个同名文件，不是文件夹: " +
                                   (downloads() / "org/m1/blocked").string() + "\n"));
    EXPECT_THAT(run.err, HasSubstr("org/m1 的文件 onnx 不会下载: 文件列表中还有 onnx/ 之下的文件"));
    EXPECT_THAT(run.out, ::testing::EndsWith("3 个文件下载失败，2 个完成，1 个文件被拒绝\n")) << run.out;
    EXPECT_FALSE(has_ascii_sentence(run.err)) << run.err;
    EXPECT_EQ(file_requests(), 2u);
}

TEST_F(ModelDownloadTest, UnsafePathsOfAListingAreRefusedAndNothingIsWrittenOutsideTheModel) {
    const auto content = bytes(100);
    json listing = {{"id", "org/m1"}, {"revision", "main"}, {"commit", kCommitA}, {"files", json::array()}};
    // One good path and four bad ones. sub/../../escape.txt goes down one folder and up two, so it
    // would land in downloads/org, beside the model's folder; the last has a single backslash once
    // the C++ escape is read.
    for (const char* path : {"good.txt", "../escape.txt", "/etc/escape.txt", "sub/../../escape.txt", "a\\b.txt"})
        listing["files"].push_back({{"path", path}, {"size", content->size()}, {"sha256", nullptr}});
    const std::string text = listing.dump();
    server.on("/api/models/org/m1", [text](const Request&) {
        Reply reply;
        reply.body = text;
        return reply;
    });
    server.on("/org/m1/resolve/" + kCommitA + "/good.txt", [content](const Request& r) { return file_reply(r, content); });

    const CliResult run = run_cli(args({"-m", "org/m1"}), dir.path());

    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(read_file((downloads() / "org/m1/good.txt").string()), *content);
    EXPECT_THAT(run.err, HasSubstr("../escape.txt 不会下载: 路径含有 .."));
    EXPECT_THAT(run.err, HasSubstr("/etc/escape.txt 不会下载: 路径是绝对路径"));
    EXPECT_THAT(run.err, HasSubstr("a\\b.txt 不会下载: 路径含有反斜杠"));
    EXPECT_THAT(run.out, HasSubstr("1 个完成，4 个文件被拒绝"));
    EXPECT_EQ(file_requests(), 1u);
    // The walk starts at the temporary folder, above downloads, so it would find a file that
    // climbed out of org/m1 by a level or two. The absolute path is covered by its message and by
    // the request count of 1.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("escape"))) << entry.path();
}

// The listing's refusals in the words a download's own would use, with the
// exit status of their kind; a gated model comes with the token.
TEST_F(ModelDownloadTest, AListingThatIsRefusedSaysWhyAndAGatedModelNeedsTheToken) {
    server.on("/api/models/org/missing", [](const Request&) {
        Reply reply;
        reply.status = 404;
        reply.body = "{\"error\": \"Repository not found\"}";
        return reply;
    });
    const auto content = bytes(4096);
    json listing = {{"id", "org/gated"}, {"revision", "main"}, {"commit", kCommitA},
                    {"files", {{{"path", "w.bin"}, {"size", content->size()}, {"sha256", hex(raw_sha256(*content))}}}}};
    const std::string text = listing.dump();
    server.on("/api/models/org/gated", [text](const Request& r) {
        Reply reply;
        const std::string given = r.header("authorization");
        reply.status = given.empty() ? 401 : given == "Bearer " + kToken ? 200 : 403;
        reply.body = reply.status == 200 ? text : "{\"error\": \"gated\"}";
        return reply;
    });
    serve_gated_file(server, "/org/gated/resolve/" + kCommitA + "/w.bin", kToken, "/blobs/w", content);
    struct Case {
        const char* what;
        std::string model;
        std::string token;  // "" for none
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"unknown model", "org/missing", "", 8, "无法获取模型 org/missing 的文件列表: 找不到这个模型或版本"},
        {"unknown revision", "org/missing@v9", "", 8, "找不到这个模型或版本"},
        // Both ways to give it are named where none was given.
        {"gated, no token", "org/gated", "", 6,
         "无法获取模型 org/gated 的文件列表: 需要访问令牌（可用环境变量 QUORLIN_TOKEN 或 --token-file 文件 给出访问令牌）\n"},
        {"gated, wrong token", "org/gated", "wrong", 6, "访问令牌无效或无权访问该模型\n"},
        {"gated, the token", "org/gated", kToken, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env;
        if (!c.token.empty()) env.push_back("QUORLIN_TOKEN=" + c.token);
        const CliResult run = run_cli(args({"-m", c.model}), dir.path(), env);

        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
        if (!c.said.empty()) {
            EXPECT_THAT(run.err, HasSubstr(c.said)) << c.what;
        }
    }
    EXPECT_EQ(read_file((downloads() / "org/gated/w.bin").string()), *content);
    EXPECT_EQ(server.request_count("/blobs/w"), 1u);
    EXPECT_EQ(server.requests()[1].target, "/api/models/org/missing?revision=v9");
}

// A listing that trickles in is never complete: less than a KiB within the
// time limit ends it as a server gone quiet does, with the network's status.
TEST_F(ModelDownloadTest, AListingThatTricklesInEndsAsANetworkFailure) {
    json stored = json::parse(read_file(dir.file("quorlin_downloader_config.json")));
    stored["timeout"] = 1;
    write_file(dir.file("quorlin_downloader_config.json"), stored.dump(4));
    server.on("/api/models/org/slow", [](const Request&) {
        Reply reply;
        reply.body = json({{"id", "org/slow"}, {"revision", "main"}, {"commit", kCommitA},
                           {"files", json::array({{{"path", std::string(4000, 'a')}, {"size", 1}}})}})
                         .dump();
        reply.piece = 1;
        reply.piece_delay = 50ms;
        return reply;
    });

    const CliResult run = run_cli(args({"-m", "org/slow"}), dir.path());

    EXPECT_EQ(run.status, 4) << run.out << run.err;
    EXPECT_EQ(run.err, "quorlin-dl: 无法获取模型 org/slow 的文件列表: 服务器长时间没有发送数据，连接超时\n");
    EXPECT_THAT(read_file(dir.file("quorlin_downloader.log")), HasSubstr("fewer than 1024 bytes received in 1 seconds"));
}

// With the mirror on, the listing comes from the mirror, carries the token
// there, and (a lookup at the hub) goes through the proxy in either mode.
TEST_F(ModelDownloadTest, WithTheMirrorTheListingComesFromItThroughTheProxy) {
    const auto content = bytes(2048);
    json listing = {{"id", "org/m1"}, {"revision", "main"}, {"commit", kCommitA},
                    {"files", {{{"path", "w.bin"}, {"size", content->size()}, {"sha256", nullptr}}}}};
    const std::string text = listing.dump();
    server.on("/api/models/org/m1", [text](const Request& r) {
        Reply reply;
        reply.status = r.header("authorization") == "Bearer " + kToken ? 200 : 401;
        reply.body = reply.status == 200 ? text : "{}";
        return reply;
    });
    server.on("/org/m1/resolve/" + kCommitA + "/w.bin", [content](const Request& r) { return file_reply(r, content); });
    const std::vector<std::string> token = {"QUORLIN_TOKEN=" + kToken};
    const std::string dead = "127.0.0.1:" + std::to_string(unused_port());

    const CliResult refused =
        run_cli(args({"--mirror", "--proxy", dead, "--proxy-mode", "resolve_only", "-m", "org/m1"}), dir.path(), token);

    EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("无法获取模型 org/m1 的文件列表: 代理出错"));
    EXPECT_TRUE(server.requests().empty()) << "nothing went around the proxy";

    SocksProxy proxy;
    const CliResult run =
        run_cli(args({"--mirror", "--proxy", proxy.address(), "--proxy-mode", "resolve_only", "-m", "org/m1"}),
                dir.path(), token);

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file((downloads() / "org/m1/w.bin").string()), *content);
    // front() on an empty list is undefined, so the test has to stop here if nothing was recorded.
    // The refused run recorded nothing, so all entries belong to the second run.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().path, "/api/models/org/m1");
    // The mirror and the hub lead to the same loopback server, so the Host header is what tells
    // them apart.
    for (const Request& r : server.requests()) EXPECT_EQ(r.header("host"), QUORLIN_TEST_MIRROR_HOST) << r.path;
}

// Ctrl+C in the middle of a model: the same command continues the program's
// own partial file from where it stopped, and fetches nothing twice.
TEST_F(ModelDownloadTest, AnInterruptedModelContinuesItsOwnPartialFile) {
    const ModelFile big{"big.bin", bytes(4 * 1024 * 1024)};
    publish(kCommitA, {{"config.json", bytes(1200), false}, big});
    const std::string path = "/org/m1/resolve/" + kCommitA + "/big.bin";
    // Must come after publish, whose handler for the same path it replaces. The pause between
    // pieces slows the transfer so that the test can stop it midway.
    server.on(path, [content = big.content](const Request& r) {
        Reply reply = file_reply(r, content);
        reply.piece_delay = 25ms;
        return reply;
    });
    const fs::path partial = downloads() / "org/m1/big.bin.part";
    {
        CliProcess first(args({"-m", "org/m1"}), dir.path());
        ASSERT_TRUE(first.wait_for_text("已保存到 " + (downloads() / "org/m1/config.json").string())) << first.out();
        // The signal may be sent once the partial file has bytes: an earlier one would leave
        // nothing to continue from.
        ASSERT_TRUE(wait_for([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, 120s)) << first.out();
        first.send_signal(SIGINT);
        // 130 is 128 plus SIGINT's number 2, the shell convention for a process ended by that
        // signal.
        EXPECT_EQ(first.wait(), 130) << first.out() << first.err();
    }
    const std::string prefix = read_file(partial.string());
    ASSERT_GT(prefix.size(), 0u);
    ASSERT_LT(prefix.size(), big.content->size());
    server.on(path, [content = big.content](const Request& r) { return file_reply(r, content); });
    const size_t before = server.request_count(path);

    const CliResult again = run_cli(args({"-m", "org/m1"}), dir.path());

    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(read_file((downloads() / "org/m1/big.bin").string()), *big.content);
    EXPECT_FALSE(fs::exists(partial));
    ASSERT_EQ(server.request_count(path), before + 1);
    // A partial file of 1000 bytes, for example, must lead to bytes=1000-, the first byte not yet
    // on disk.
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(prefix.size()) + "-");
    EXPECT_THAT(again.out, ContainsRegex("org/m1/config.json +[0-9.]+ KB +已是最新"));
}

}  // namespace
