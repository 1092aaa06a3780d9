// The real quorlin-dl binary against the local HTTPS server and a real
// microsocks, as a user runs it: exit status, what it prints, the files it
// writes, and what it leaves in the settings file and event log.
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "cli/cli_fixture.h"
#include "cli/cli_process.h"
#include "common/file_fingerprint.h"
#include "downloader/quorlin_downloader.h"
#include "downloader/transfer/sha256.h"
#include "support/loopback.h"
#include "support/other_user.h"
#include "support/socks_proxy.h"
#include "support/content.h"
#include "support/digests.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait_for.h"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorlin::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

TEST_F(CliTest, DownloadsAFileEqualToTheSourceAndRecordsItAsTheWindowDoes) {
    auto content = std::make_shared<const std::string>(make_content(3 * 1024 * 1024 + 17));
    serve("/org/model/resolve/main/weights.bin", content);
    const std::string typed = hub("/org/model/blob/main/weights.bin");

    const CliResult run = run_cli(args({typed}), dir.path());

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file((downloads() / "weights.bin").string()), *content);
    EXPECT_THAT(run.out, HasSubstr("已保存到 " + (downloads() / "weights.bin").string() + "\n"));
    EXPECT_THAT(run.out, HasSubstr("全部完成: 1 个文件\n"));
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << "piped output must hold no carriage return";
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.err, "");

    const json record = history_record("weights.bin");
    EXPECT_EQ(record["url"], typed);
    EXPECT_EQ(record["status"], "completed");
    EXPECT_TRUE(settings()["unfinished_downloads"].empty());
    const std::string log = event_log();
    for (const char* line : {"开始下载: weights.bin", "weights.bin: 下载中", "weights.bin: 完成"}) {
        EXPECT_THAT(log, HasSubstr(line));
    }
}

// How many files run at once: -j, else the window's setting, else its default 3.
struct JobsCase {
    // Also becomes the last part of the test's name through the lambda at the instantiation, so
    // googletest needs it to be unique among the cases and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> jobs;       // the option, if given
    std::optional<int> max_active;  // the setting, if stored
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JobsCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const JobsCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds GetParam() without bringing in a second testing::Test, which
// TestWithParam would do, as CliTest is already a fixture.
class JobsTest : public CliTest, public ::testing::WithParamInterface<JobsCase> {};

TEST_P(JobsTest, TwoFilesDownloadAtOnce) {
    const JobsCase& c = GetParam();
    if (c.max_active) {
        // The stored settings are read, changed in one key and written back whole. Writing only
        // max_active_downloads would drop the others, among them download_path, which is compared
        // at the end of the test.
        json stored = settings();
        stored["max_active_downloads"] = *c.max_active;
        write_file(settings_path(), stored.dump(4));
    }
    // Each answer waits for the other file's request, so one-at-a-time
    // downloading cannot pass: the first answer would be a 503.
    std::mutex mutex;
    // The condition variable, its mutex and the counter are shared by the handlers of both paths
    // through reference captures. One handler sleeps here while the other's request comes in, so
    // they have to be able to run at the same time, and the counter is touched only under the
    // lock.
    std::condition_variable arrived_cv;
    int arrived = 0;
    std::map<std::string, std::shared_ptr<const std::string>> contents = {
        {"/o/m/resolve/main/a.bin", std::make_shared<const std::string>(make_content(700 * 1024))},
        {"/o/m/resolve/main/b.bin", std::make_shared<const std::string>(make_content(900 * 1024 + 3))}};
    for (const auto& [path, content] : contents) {
        // `content` is captured by value, which copies the shared_ptr and gives the handler its
        // own share of the bytes. The rest is by reference, because both handlers must see the
        // same counter.
        server.on(path, [&, content](const Request& request) {
            std::unique_lock lock(mutex);
            ++arrived;
            arrived_cv.notify_all();
            // The predicate is tested before any sleep, so the second request to arrive passes
            // straight through and its notify wakes the first. It asks for `>= 2` and not `== 2`
            // because a third request may raise the count to 3 before the sleeper has the lock
            // back; equality would then leave it waiting out the 60 seconds.
            if (!arrived_cv.wait_for(lock, 60s, [&] { return arrived >= 2; })) return answer(503, "alone");
            return file_reply(request, content);
        });
    }
    // The test does not create this folder, so the program has to make it. It lies beside the
    // settings' download folder, which lets the last checks tell a file in the right place from
    // one in the default place.
    const fs::path out = dir.path() / "elsewhere";
    std::vector<std::string> typed = c.jobs;
    typed.insert(typed.end(), {"-d", out.string(), hub("/o/m/resolve/main/a.bin"), hub("/o/m/resolve/main/b.bin")});

    const CliResult run = run_cli(args(typed), dir.path());

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file((out / "a.bin").string()), *contents["/o/m/resolve/main/a.bin"]);
    EXPECT_EQ(read_file((out / "b.bin").string()), *contents["/o/m/resolve/main/b.bin"]);
    EXPECT_THAT(run.out, HasSubstr("全部完成: 2 个文件"));
    EXPECT_FALSE(fs::exists(downloads() / "a.bin")) << "-d replaces the settings' folder for this run";
    EXPECT_EQ(settings()["download_path"], downloads().string()) << "-d is not saved";
}

// The three cases reach a limit of at least two by different roads: 2 from the option, 2 from the
// stored setting, and the default when neither is given. A case shows up under a name such as
// Limits/JobsTest.TwoFilesDownloadAtOnce/JobsTwo.
INSTANTIATE_TEST_SUITE_P(Limits, JobsTest,
                         ::testing::Values(JobsCase{"JobsTwo", {"-j", "2"}, std::nullopt},
                                           JobsCase{"TheSettingOfTheWindowsQueue", {}, 2},
                                           JobsCase{"TheSettingsDefault", {}, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, CtrlCPausesLikeClosingTheWindowAndTheNextRunResumes) {
    auto content = std::make_shared<const std::string>(make_content(4 * 1024 * 1024));
    serve("/o/m/resolve/main/big.bin", content, 25ms);
    const std::string address = hub("/o/m/resolve/main/big.bin");
    // While a download is unfinished its bytes lie under the final name plus ".part", yet the
    // settings record the final name, big.bin. Both names are checked below, and the second run
    // has to connect them.
    const fs::path partial = downloads() / "big.bin.part";

    {
        CliProcess first(args({address}), dir.path());
        // Two things must hold before the signal is sent: the program has said that the download
        // runs, and the partial file has bytes in it. In the second condition the existence test
        // comes first, since fs::file_size throws for a path that is not there.
        ASSERT_TRUE(first.wait_for_text("big.bin: 下载中")) << first.out() << first.err();
        // Some of the file on disk, so the next run has something to resume.
        ASSERT_TRUE(wait_for([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, 120s));
        first.send_signal(SIGINT);
        // 130 is 128 + 2, the number of SIGINT. CliProcess::wait() gives the same value for a
        // process that exits with 130 and for one killed by the signal, so the status alone cannot
        // show an orderly pause. The messages checked next do, as a killed process would not have
        // printed them.
        EXPECT_EQ(first.wait(), 130) << first.out() << first.err();
        EXPECT_THAT(first.out(), HasSubstr("暂停下载: big.bin"));
        EXPECT_THAT(first.out(), HasSubstr("big.bin: 已暂停，已下载 "));
        EXPECT_THAT(first.out(), HasSubstr("已中断。再次运行同一命令即可从已下载的部分继续。"));
    }

    const json unfinished = settings()["unfinished_downloads"];
    // Fatal, because the lines after it index element 0. More than one entry would be wrong too:
    // the single interrupted file must be recorded once.
    ASSERT_EQ(unfinished.size(), 1u);
    EXPECT_EQ(unfinished[0]["url"], address);
    EXPECT_EQ(unfinished[0]["filename"], "big.bin");
    EXPECT_EQ(unfinished[0]["save_path"], downloads().string());
    EXPECT_EQ(unfinished[0]["status"], "paused");
    const std::string prefix = read_file(partial.string());
    // Both bounds are needed for the resume to mean something. With an empty prefix the second run
    // would be a plain download, and with a full one there would be nothing left to fetch.
    ASSERT_GT(prefix.size(), 0u);
    ASSERT_LT(prefix.size(), content->size());
    EXPECT_EQ(prefix, content->substr(0, prefix.size())) << "the partial file is a clean prefix";
    // Masking with owner_write leaves either that one bit or nothing: mode 0444 gives none and
    // passes, 0644 gives owner_write and fails. The other permission bits are not judged here.
    EXPECT_EQ(fs::status(partial).permissions() & fs::perms::owner_write, fs::perms::none) << "read-only mark";

    // The same bytes are served again, this time without the 25ms argument. The content must be
    // identical, since the finished file is made of the old prefix and the tail fetched now, and
    // it is compared with the whole.
    serve("/o/m/resolve/main/big.bin", content);
    const CliResult second = run_cli(args({address}), dir.path());

    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(read_file((downloads() / "big.bin").string()), *content);
    EXPECT_FALSE(fs::exists(partial)) << "the finished file took its name";
    // Byte offsets in a Range header count from zero, so the length of the prefix is also the
    // offset of the first missing byte. A prefix of 65536 bytes covers 0 to 65535 and has to lead
    // to "bytes=65536-", open at the end. The last request on record is the one looked at.
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(prefix.size()) + "-");
    EXPECT_TRUE(settings()["unfinished_downloads"].empty());
    EXPECT_EQ(history_record("big.bin")["status"], "completed");
    // Read after both runs, the log must hold the resume line of the second and still the pause
    // line of the first. A run that started the log afresh would lose the latter.
    EXPECT_THAT(event_log(), HasSubstr("继续下载: big.bin"));
    EXPECT_THAT(event_log(), HasSubstr("正在暂停 1 个下载任务..."));
}

TEST_F(CliTest, ASecondCtrlCEndsTheProcessAtOnce) {
    // The server goes quiet, so the first Ctrl+C waits for the buffered bytes
    // to reach the disk; the second must not wait for that. A first Ctrl+C
    // that lands while bytes still arrive has them written out at once and
    // ends the run by itself ("已中断"): such a run shows nothing, and the
    // next one tries again from its partial file.
    auto content = std::make_shared<const std::string>(make_content(2 * 1024 * 1024));
    // Piped, and on a terminal, where the progress line has no newline of
    // its own and the shell's prompt must not start on it. A file each: the
    // one a run left at once is not on record as the program's own.
    for (const auto& [columns, name] : {std::pair{0, "stuck.bin"}, std::pair{100, "stuck-on-terminal.bin"}}) {
        // Of the 2 MiB file the reply sends 100 KiB, 102400 bytes, and then nothing for 120
        // seconds. That leaves the download plainly unfinished and without new data at the moment
        // the signals are sent.
        server.on(std::string("/o/m/resolve/main/") + name, [content](const Request& request) {
            Reply reply = file_reply(request, content);
            reply.stall_after = 100 * 1024;
            reply.stall = 120s;
            return reply;
        });
        bool seen = false;
        // An attempt counts only if the second signal is what ended it. Up to five processes are
        // started until one does, each with its own output, and the loop stops at the first that
        // shows it.
        for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
            CliProcess run(args({hub(std::string("/o/m/resolve/main/") + name)}), dir.path(), columns);
            ASSERT_TRUE(run.wait_for_text(std::string(name) + ": 下载中")) << run.out() << run.err();
            run.send_signal(SIGINT);
            // The second signal may go out only after the program has reported the first. Ordinary
            // signals are not queued: two SIGINTs sent back to back can merge into one while the
            // first is pending, and the program would then see a single Ctrl+C.
            ASSERT_TRUE(run.wait_for_text(std::string("暂停下载: ") + name)) << run.out();
            run.send_signal(SIGINT);
            const int code = run.wait();
            // The output is searched only after wait(), when the process has ended. Finding this
            // message means the first Ctrl+C completed its pause, so `seen` stays false and the
            // next attempt begins with a new process.
            if (run.out().find("已中断") != std::string::npos) continue;
            seen = true;

            EXPECT_EQ(code, 130) << name;
            const std::string on_disk = read_file((downloads() / name).string());
            EXPECT_EQ(on_disk, content->substr(0, on_disk.size())) << name;
            if (columns > 0) {
                EXPECT_THAT(run.out(), ::testing::EndsWith("\n")) << ::testing::PrintToString(run.out());
            }
        }
        // ADD_FAILURE records the failure without leaving the test, so the terminal case still
        // runs after the piped one has used up its attempts.
        if (!seen) ADD_FAILURE() << "every first Ctrl+C ended its run by itself, or the second one waited for it: " << name;
    }
}

TEST_F(CliTest, BadUsageExitsTwoWithOneChineseLine) {
    const std::string a = hub("/o/m/resolve/main/a.bin");
    const std::string b = hub("/o/m/resolve/main/b.bin");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "请给出至少一个下载地址"},
        {{"--frobnicate", a}, "未知选项: --frobnicate"},
        {{"-x", "0", a}, "-x/--connections 需要 1 到 16 之间的整数"},
        {{"--connections", "17", a}, "-x/--connections 需要 1 到 16 之间的整数"},
        {{"-x", "eight", a}, "-x/--connections 需要 1 到 16 之间的整数"},
        {{"-j", "0", a}, "-j/--jobs 需要"},
        {{"-j", "65", a}, "-j/--jobs 需要 1 到 64 之间的整数，收到的是 \"65\""},
        {{"--tries", "0", a}, "--tries 需要 1 到 100 之间的整数"},
        {{"-o", "x.bin", a, b}, "-o/--out 是一个文件的文件名，只能与一个地址同用，这里有 2 个（下载目录请用 -d 目录）"},
        {{"--checksum", "sha-256=" + std::string(64, 'a'), a, b}, "--checksum 只能与一个地址同用"},
        {{"--checksum", "sha-256=abc", a}, "--checksum 需要 sha-256=<64 位十六进制数字> 的形式"},
        {{"--checksum", "md5=" + std::string(64, 'a'), a}, "--checksum 需要 sha-256="},
        {{"-c", "--overwrite", a}, "-c/--continue 和 --overwrite 不能同时使用"},
        // The spellings of earlier releases and of other tools name the new one.
        {{"-c", "4", a}, "-c 现在表示 --continue（继续已有文件）；连接数请用 -x 4"},
        {{"-c8", a}, "连接数请用 -x 8"},
        {{"--output", "/data/models", a}, "--output 已改为 -d/--dir（下载目录）"},
        {{"--output-dir", "/data/models", a}, "--output-dir 在这里是 -d/--dir"},
        {{"-n", "x.bin", a}, "-n/--name 已改为 -o/--out（文件名）"},
        {{"--name", "x.bin", a}, "-n/--name 已改为 -o/--out（文件名）"},
        {{"-O", a}, "另取文件名请用 -o/--out 文件名"},
        {{"--retry", "3", a}, "--retry 在这里是 --tries N"},
        // -o is a path under the folder, checked as a list's out= is.
        {{"-o", "/data/models/x.bin", a}, "-o/--out 是下载目录中的文件名或相对路径，不能以 / 开头（请用 -d /data/models -o x.bin）"},
        {{"-o", dir.path().string(), a}, "不能以 / 开头（请用 -d " + dir.path().string() + "）"},
        {{"-o", "../x.bin", a}, "文件名无效"},
        {{"-o", "sub/../../x.bin", a}, "文件名无效"},
        {{"-o", "sub//x.bin", a}, "文件名无效"},
        // After "--" an option's spelling is an address.
        {{"--", "-x", a}, "不是下载地址: \"-x\""},
        // Both schemes it downloads from are named.
        {{"model"}, "不是下载地址: \"model\"（下载地址以 https:// 或 http:// 开头，后接主机名和文件路径）"},
        {{"-i", dir.file("no-such-list")}, "无法读取地址列表 " + dir.file("no-such-list") + ": 文件不存在"},
        {{"-i", dir.path().string()}, "无法读取地址列表 " + dir.path().string() + ": 是一个文件夹"},
        {{"--proxy-mode", "sometimes", a}, "--proxy-mode 只能是 global 或 resolve_only"},
        {{"--proxy", "127.0.0.1", a}, "--proxy 需要 主机:端口"},
        {{"--proxy", "127.0.0.1:70000", a}, "--proxy 需要 主机:端口"},
        {{"--mirror", "--no-mirror", a}, "--mirror 和 --no-mirror 不能同时使用"},
        {{a, "-d"}, "选项 --dir 缺少参数"},
        {{"--test-connection", a}, "--test-connection 只测试连接"},
        {{"-o", "..", a}, "文件名无效"},
        {{a, hub("/p/q/resolve/main/a.bin")}, "两个地址会保存为同一个文件 a.bin"},
        // A whole model: its name, and the options that only mean something for one.
        {{"-m", "org"}, "-m/--model: 不是模型名: \"org\""},
        {{"-m", "../etc"}, "不是模型名"},
        {{"--include", "*.json", a}, "--include、--exclude、--revision 和 --dry-run 只用于模型"},
        {{"--dry-run", a}, "只用于模型"},
        {{"-m", "org/m1", "-o", "x.bin"}, "-o/--out 不能与 -m 同用"},
        {{"-o", "x.bin", hub("/org/m1")}, "-o/--out 不能用于模型"},
        {{"--dry-run", "-m", "org/m1", a}, "--dry-run 只用于模型，不能同时给出文件地址或 -i"},
        {{"--revision", "v1", hub("/org/m1/tree/v2")}, "org/m1 的地址已指定版本 v2，与 --revision v1 不同"},
        {{"-m", "org/m1", "--include", " "}, "--include/--exclude 的模式不能为空"},
    };
    for (const auto& [extra, message] : cases) {
        const CliResult run = run_cli(args(extra), dir.path());
        const std::string shown = ::testing::PrintToString(extra);
        EXPECT_EQ(run.status, 2) << shown << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr(message)) << shown;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << run.err;
        EXPECT_EQ(run.out, "") << shown;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(downloads() / "a.bin"));
}

// Its folder, proxy and token would silently become the defaults: nothing
// is fetched, and the file stays as it is for the user to mend.
TEST_F(CliTest, ADamagedSettingsFileEndsTheRunBeforeAnyRequest) {
    serve("/o/m/resolve/main/a.bin", std::make_shared<const std::string>("payload"));
    const std::string damaged = "{\"download_path\": \"" + (dir.path() / "mine").string() + "\", \"use_proxy\": tr";
    write_file(settings_path(), damaged);

    const CliResult run = run_cli(args({hub("/o/m/resolve/main/a.bin")}), dir.path());

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quorlin-dl: 设置文件 " + settings_path() +
                           " 无法读取（不是有效的设置），没有下载任何文件；请修复或删除它后重试\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read_file(settings_path()), damaged);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no folder, ledger or event log was made";
}

// The folders a run made for a file that never got a byte go again; one the
// user had, or one a file landed in, stays.
TEST_F(CliTest, AFailedFirstRequestLeavesNoFolderItMade) {
    server.on("/o/m/resolve/main/gone.bin", [](const Request&) { return answer(404, "no such file"); });
    serve("/o/m/resolve/main/good.bin", std::make_shared<const std::string>("payload"));
    fs::create_directories(dir.path() / "theirs");
    struct Case {
        std::string folder;
        std::vector<std::string> addresses;
        int status;
        std::string kept;  // what must still stand; "" for nothing
        std::string gone;
    };
    const Case cases[] = {
        {"new/deeper", {hub("/o/m/resolve/main/gone.bin")}, 8, "", "new"},
        {"theirs/deeper", {hub("/o/m/resolve/main/gone.bin")}, 8, "theirs", "theirs/deeper"},
        {"both", {hub("/o/m/resolve/main/gone.bin"), hub("/o/m/resolve/main/good.bin")}, 8, "both/good.bin", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> typed = {"-d", (dir.path() / c.folder).string()};
        typed.insert(typed.end(), c.addresses.begin(), c.addresses.end());
        const CliResult run = run_cli(args(typed), dir.path());
        EXPECT_EQ(run.status, c.status) << c.folder << run.out << run.err;
        if (!c.kept.empty()) {
            EXPECT_TRUE(fs::exists(dir.path() / c.kept)) << c.folder;
        }
        if (!c.gone.empty()) {
            EXPECT_FALSE(fs::exists(dir.path() / c.gone)) << c.folder;
        }
    }
}

// Typed with or without https://, with the host in capitals or its port
// spelled out: one download, found up to date the second time. A user name
// and password in an address are never sent, stored or logged.
TEST_F(CliTest, OneAddressInAnyFormIsOneDownloadAndCredentialsAreNeverKept) {
    const auto content = std::make_shared<const std::string>(make_content(20000));
    serve("/o/m/resolve/main/a.bin", content);
    const std::string host = HUB_HOST;
    std::string upper = host;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    const CliResult bare = run_cli(args({host + "/o/m/resolve/main/a.bin"}), dir.path());
    ASSERT_EQ(bare.status, 0) << bare.out << bare.err;
    const CliResult spelled = run_cli(args({"https://" + upper + ":443/o/m/resolve/main/a.bin"}), dir.path());
    EXPECT_EQ(spelled.status, 0) << spelled.out << spelled.err;
    EXPECT_THAT(spelled.out, HasSubstr("已是最新 " + (downloads() / "a.bin").string())) << "not another address's file";
    EXPECT_EQ(history_record("a.bin")["url"], "https://" + host + "/o/m/resolve/main/a.bin");

    fs::remove(downloads() / "a.bin");
    const CliResult secret = run_cli(args({"https://user:s3cr3t@" + host + "/o/m/resolve/main/a.bin"}), dir.path());
    EXPECT_EQ(secret.status, 0) << secret.out << secret.err;
    EXPECT_EQ(secret.err, "quorlin-dl: 地址中的用户名和密码已去掉，没有发送，也不会保存或写入日志: https://" + host +
                              "/o/m/resolve/main/a.bin\n");
    EXPECT_EQ(read_file((downloads() / "a.bin").string()), *content);
    for (const char* file : {"quorlin_downloader_config.json", "quorlin_downloader.log", "quorlin_downloader_files.db"})
        EXPECT_EQ(read_file(dir.file(file)).find("s3cr3t"), std::string::npos) << file;
    EXPECT_EQ((secret.out + secret.err).find("s3cr3t"), std::string::npos);
    for (const Request& request : server.requests()) EXPECT_EQ(request.header("authorization"), "") << request.target;
}

TEST_F(CliTest, AFailingAddressIsReportedOnStandardErrorAndTheOthersStillDownload) {
    auto content = std::make_shared<const std::string>(make_content(64 * 1024));
    serve("/o/m/resolve/main/good.bin", content);
    server.on("/o/m/resolve/main/gone.bin", [](const Request&) { return answer(404, "no such file"); });

    // The missing file is named first, so the good one completes only if a failure does not end
    // the run for the addresses after it.
    const CliResult run =
        run_cli(args({"-q", hub("/o/m/resolve/main/gone.bin"), hub("/o/m/resolve/main/good.bin")}), dir.path());

    EXPECT_EQ(run.status, 8) << run.out << run.err;
    // The whole of standard error is compared, not a part of it. With -q the failure and the
    // closing count still appear, and the progress messages do not. The longer text with the
    // transfer library's own words belongs in the event log, where it is looked for below.
    EXPECT_EQ(run.err, "gone.bin: 下载失败: 服务器上没有这个文件 (404)\n1 个文件下载失败，1 个完成\n");
    EXPECT_EQ(run.out, "") << "quiet: errors only, on standard error";
    EXPECT_EQ(read_file((downloads() / "good.bin").string()), *content);
    EXPECT_EQ(history_record("gone.bin")["status"], "error");
    EXPECT_THAT(event_log(), HasSubstr("gone.bin: 错误: 服务器上没有这个文件 (404) (The requested URL returned error: 404)"));
}

TEST_F(CliTest, TheExitStatusTellsWhatKindOfFailureEndedTheRun) {
    auto content = std::make_shared<const std::string>(make_content(200 * 1024 + 5));
    serve("/o/m/resolve/main/good.bin", content);
    server.on("/o/m/resolve/main/gone.bin", [](const Request&) { return answer(404, "no such file"); });
    server.on("/o/m/resolve/main/private.bin", [](const Request&) { return answer(403, "forbidden"); });
    server.on("/o/m/resolve/main/busy.bin", [](const Request&) { return answer(503, "try later"); });
    // Well formed, with the prefix and 64 hexadecimal digits, so it passes the option check that
    // would end with status 2. The run can then fail only when the finished file is compared with
    // it.
    const std::string wrong_sha = "sha-256=" + std::string(64, '0');
    // Nothing listens there: the hub's address is refused.
    const std::vector<std::string> refused = {"--test-connect-to",
                                              std::string(HUB_HOST) + ":443:127.0.0.1:" + std::to_string(unused_port()),
                                              "--test-ca-file", server.transfer_options().ca_file};
    // `args` here is the complete command line, not the words to add to one. The refused case
    // needs that, since it directs the hub to a different port from the other cases.
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int status;
        long failed_files;
    };
    // The cases share one download folder and run in this order, so good.bin is already there
    // after the first. The mismatch case therefore saves under a name of its own, checked.bin. In
    // the last case the single failures would give 6 for the 403 and 8 for the 404; the expected 8
    // shows that the worse one wins, though it is not the first address, and two files count as
    // failed.
    const std::vector<Case> cases = {
        {"complete", args({hub("/o/m/resolve/main/good.bin")}), 0, 0},
        {"404", args({hub("/o/m/resolve/main/gone.bin")}), 8, 1},
        {"403", args({hub("/o/m/resolve/main/private.bin")}), 6, 1},
        {"503", args({hub("/o/m/resolve/main/busy.bin")}), 8, 1},
        {"refused", [&] {
             // Works on a copy, so `refused` itself keeps only the connection options and the
             // address is added for this case alone.
             auto words = refused;
             words.push_back(hub("/o/m/resolve/main/unreachable.bin"));
             return words;
         }(),
         4, 1},
        {"SHA-256 mismatch", args({"--checksum", wrong_sha, "-o", "checked.bin", hub("/o/m/resolve/main/good.bin")}), 9, 1},
        {"several files: the worst one's",
         args({hub("/o/m/resolve/main/private.bin"), hub("/o/m/resolve/main/gone.bin"), hub("/o/m/resolve/main/good.bin")}),
         8, 2},
    };
    // Counts occurrences that do not overlap: each search starts behind the last hit, so "aa" is
    // found twice in "aaaa". `part` must not be empty, because an empty string is found at the
    // very position where the search starts and the loop would not advance.
    auto count = [](const std::string& text, const std::string& part) {
        long n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    };
    for (const Case& c : cases) {
        const CliResult run = run_cli(c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
        // Each failure once, on standard error; standard output only says
        // how many.
        EXPECT_EQ(count(run.err, ": 下载失败: "), c.failed_files) << c.what << "\n" << run.err;
        EXPECT_EQ(count(run.out, "错误"), 0) << c.what << "\n" << run.out;
    }

    // A folder the user may not write to. Root writes anywhere, so that run
    // is an ordinary user's.
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    // The whole working folder changes hands, not just the locked one, because the program keeps
    // its settings and event log there. The locked folder then gets mode 0555: its new owner can
    // list and enter it but not create a file in it, so the refusal comes from the download folder
    // alone.
    for (const fs::path& path : {dir.path(), downloads(), locked}) give_to_other_user(path);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // What that user runs and reads must be within its reach too.
    FilesForOtherUser shared;
    std::vector<std::string> locked_args = args({"-d", locked.string(), hub("/o/m/resolve/main/good.bin")});
    // Looks for the option and replaces the word after it, which is why the index starts at 1 and
    // looks back. With {"--test-ca-file", "ca.pem"} the hit comes at i = 1 and "ca.pem" is
    // exchanged for a path the other user can reach.
    for (size_t i = 1; i < locked_args.size(); ++i) {
        if (locked_args[i - 1] == "--test-ca-file") locked_args[i] = shared.reachable(locked_args[i]).string();
    }
    const std::filesystem::path program = shared.reachable(QUORLIN_DL_BINARY);
    // The lambda makes no expectations of its own and hands its result back as text: the exit
    // status on the first line, standard error behind it. The outer test judges that text.
    const std::string result = run_as_other_user([&] {
        const CliResult run = run_cli(locked_args, dir.path(), {}, program);
        return std::to_string(run.status) + "\n" + run.err;
    });
    // The newline is part of the comparison, so a status of 3 passes but 31, which starts with the
    // same digit, does not. The complete text is shown on failure, as it holds the program's error
    // message.
    EXPECT_EQ(result.substr(0, 2), "3\n") << result;
    EXPECT_FALSE(fs::exists(locked / "good.bin"));
}

TEST_F(CliTest, OutTakesAPathUnderTheFolderAsAListsOutDoes) {
    auto content = std::make_shared<const std::string>(make_content(64 * 1024 + 1));
    serve("/o/m/resolve/main/b.txt", content);
    // Two levels of folders that the test does not create, so the program has to make both. The
    // history check below shows that the record keeps the relative path sub/deeper/b.txt and not
    // just the last name.
    const fs::path target = downloads() / "sub" / "deeper" / "b.txt";

    const CliResult run = run_cli(args({"-o", "sub/deeper/b.txt", "--", hub("/o/m/resolve/main/b.txt")}), dir.path());

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file(target.string()), *content);
    EXPECT_THAT(run.out, HasSubstr("已保存到 " + target.string() + "\n"));
    EXPECT_EQ(history_record("sub/deeper/b.txt")["status"], "completed");
}

TEST_F(CliTest, AGivenChecksumIsCheckedAndQuietSaysNothingWhenAllIsWell) {
    auto content = std::make_shared<const std::string>(make_content(300 * 1024));
    serve("/o/m/resolve/main/a.bin", content);
    // The server states another digest: the user's is the one that counts.
    server.on("/o/m/resolve/main/b.bin", [content](const Request& request) {
        Reply reply = file_reply(request, content);
        reply.headers.push_back({"X-Checksum-Sha256", std::string(64, 'f')});
        return reply;
    });
    Sha256 hash;
    hash.update(content->data(), content->size());
    const std::string digest = hash.hex();

    const CliResult quiet = run_cli(args({"-q", "--checksum", "SHA-256=" + digest, hub("/o/m/resolve/main/a.bin")}), dir.path());
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    const CliResult run = run_cli(args({"--checksum", "sha-256=" + digest, hub("/o/m/resolve/main/b.bin")}), dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // One line for a verified end; the digests stay in the event log.
    const std::string saved = "已保存到 " + (downloads() / "b.bin").string() + "（SHA-256 已校验）\n";
    EXPECT_THAT(run.out, HasSubstr(saved));
    EXPECT_EQ(run.out.find(saved), run.out.rfind(saved)) << "said once";
    for (const char* again : {"校验通过", "完成 (SHA-256 已校验)", digest.c_str()})
        EXPECT_THAT(run.out, Not(HasSubstr(again))) << run.out;
    EXPECT_EQ(read_file((downloads() / "b.bin").string()), *content);
    EXPECT_THAT(event_log(), HasSubstr("校验通过: b.bin"));

    // A mismatch is said once, on standard error, with where the file went.
    const CliResult wrong = run_cli(args({"--checksum", "sha-256=" + std::string(64, '0'), "-o", "c.bin",
                                          hub("/o/m/resolve/main/a.bin")}), dir.path());
    EXPECT_EQ(wrong.status, 9) << wrong.out << wrong.err;
    EXPECT_EQ(wrong.err, "c.bin: 下载失败: SHA-256 校验失败，文件已移到 " + (downloads() / "c.bin.sha256-mismatch").string() + "\n");
    EXPECT_THAT(wrong.out, Not(HasSubstr("校验失败"))) << wrong.out;
    EXPECT_THAT(event_log(), HasSubstr("校验失败: c.bin"));
}

TEST_F(CliTest, AFolderThatCannotBeCreatedExitsThreeBeforeAnyTransfer) {
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the user has, root included. The error must name this file, the piece of the path in
    // the way, and not the longer path that was asked for.
    write_file(dir.file("plain-file"), "not a folder");
    const fs::path folder = dir.path() / "plain-file" / "models";

    const CliResult run = run_cli(args({"-d", folder.string(), hub("/o/m/resolve/main/a.bin")}), dir.path());

    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "无法创建下载文件夹，路径上有一个同名文件，不是文件夹: " + (dir.path() / "plain-file").string() + "\n");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliTest, MirrorAndResolveOnlyProxyApplyToThisRunOnly) {
    // The mirror sends the file on to a storage host; with resolve_only the
    // lookup of that address goes through microsocks, the file comes directly.
    SocksProxy proxy;
    auto content = std::make_shared<const std::string>(make_content(512 * 1024 + 9));
    server.on("/o/m/resolve/main/cfg.bin", [](const Request&) {
        return answer(302, "", {{"Location", std::string("https://") + kStorageHost + "/blobs/cfg.bin"}});
    });
    serve("/blobs/cfg.bin", content);
    // Taken before the run so that the options can be compared with what was stored, whatever the
    // fixture put there.
    const json before = settings();

    const CliResult run = run_cli(args({"--mirror", "--proxy", proxy.address(), "--proxy-mode", "resolve_only",
                                        hub("/o/m/blob/main/cfg.bin")}),
                                  dir.path());

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file((downloads() / "cfg.bin").string()), *content);
    EXPECT_THAT(run.out, HasSubstr("cfg.bin: 地址解析完成"));
    // Fatal and placed before front(), which must not be called on an empty list. The first
    // request of the run is the lookup, and its Host header shows that it went to the mirror
    // although the typed address names the hub.
    ASSERT_EQ(server.request_count("/o/m/resolve/main/cfg.bin"), 1u);
    EXPECT_EQ(server.requests().front().header("host"), QUORLIN_TEST_MIRROR_HOST);

    const json after = settings();
    for (const char* key : {"use_mirror", "socks_proxy", "use_proxy", "proxy_mode"}) {
        EXPECT_EQ(after.at(key), before.at(key)) << key;
    }
    // The run has to write the settings file, as its history entry goes there. That gives the
    // comparison above its weight: the four keys are unchanged in a file the program did save.
    EXPECT_EQ(after["download_history"].size(), 1u);
}

TEST_F(CliTest, TestConnectionPrintsTheResultOfEachTest) {
    server.on("/", [](const Request&) { return answer(200, "hub"); });
    SocksProxy proxy;
    struct Case {
        std::string proxy;
        int status;
        std::vector<std::string> lines;
    };
    // A failed test is a network failure: exit status 4, as for a download.
    const std::vector<Case> cases = {
        {proxy.address(), 0, {"直连测试: ", "直连成功", "SOCKS测试: ", "代理连接测试: ", "代理连接成功"}},
        {"127.0.0.1:" + std::to_string(unused_port()), 4, {"直连成功", "代理连接失败"}},
    };
    for (const Case& c : cases) {
        const CliResult run = run_cli(args({"--test-connection", "--proxy", c.proxy}), dir.path());
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const std::string& line : c.lines) EXPECT_THAT(run.out, HasSubstr(line)) << c.proxy;
        EXPECT_THAT(event_log(), HasSubstr("正在测试代理连接: " + c.proxy));
    }
    EXPECT_EQ(server.requests().back().header("host"), HUB_HOST);

    // Nothing listens where the hub's name leads.
    const CliResult refused = run_cli({"--test-connect-to", std::string(HUB_HOST) + ":443:127.0.0.1:" + std::to_string(unused_port()),
                                       "--test-ca-file", server.transfer_options().ca_file, "--test-connection"},
                                      dir.path());
    EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
    EXPECT_THAT(refused.out, HasSubstr("直连失败"));

    // The run that would download from the mirror tests the mirror.
    const CliResult mirror = run_cli(args({"--test-connection", "--mirror"}), dir.path());
    EXPECT_EQ(mirror.status, 0) << mirror.out << mirror.err;
    EXPECT_THAT(mirror.out, HasSubstr(std::string("正在测试直连连接: https://") + QUORLIN_TEST_MIRROR_HOST));
    // The printed line shows which address the program says it tests; the Host header of the last
    // request shows which one it really asked for.
    EXPECT_EQ(server.requests().back().header("host"), QUORLIN_TEST_MIRROR_HOST);
}

TEST_F(CliTest, ASocks5ProxyFromAllProxyCarriesTheRunWhenNoneIsSet) {
    SocksProxy proxy;
    auto content = std::make_shared<const std::string>(make_content(128 * 1024));
    serve("/o/m/resolve/main/a.bin", content);
    const std::string nowhere = "127.0.0.1:" + std::to_string(unused_port());
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> options;
        bool completes;
        std::string err;  // a part of standard error, or "" for nothing at all
    };
    // The cases support one another. The first could also complete over a direct connection if the
    // variable were ignored; the second rules that out, since there the same kind of variable
    // points at a dead port and the run fails. The third is passed over because of its scheme,
    // with the user name and password masked as ***. The fourth completes only because --proxy
    // comes before the variable.
    const std::vector<Case> cases = {
        {{"ALL_PROXY=socks5h://" + proxy.address()}, {}, true, ""},
        // Used, so a proxy that is not there fails the run.
        {{"ALL_PROXY=socks5://" + nowhere}, {}, false, "下载失败"},
        {{"all_proxy=http://user:secret@" + nowhere}, {}, true,
         "quorlin-dl: 忽略环境变量 all_proxy 中的代理 http://***@" + nowhere + "（只支持 socks5:// 和 socks5h://）\n"},
        {{"ALL_PROXY=socks5h://" + nowhere}, {"--proxy", proxy.address()}, true, ""},
    };
    for (const Case& c : cases) {
        // Removes the a.bin of the case before, which would otherwise satisfy the file check even
        // if this run fetched nothing.
        fs::remove_all(downloads());
        std::vector<std::string> words = c.options;
        words.push_back(hub("/o/m/resolve/main/a.bin"));
        const CliResult run = run_cli(args(words), dir.path(), c.env);
        const std::string shown = ::testing::PrintToString(c.env) + ::testing::PrintToString(c.options);
        EXPECT_EQ(run.status, c.completes ? 0 : 4) << shown << run.out << run.err;
        // The file is read only if it exists. The result is compared with `completes`, so a
        // failing case must leave no file of this name with the full content.
        EXPECT_EQ(fs::exists(downloads() / "a.bin") && read_file((downloads() / "a.bin").string()) == *content,
                  c.completes)
            << shown;
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "") << shown;
        } else {
            EXPECT_THAT(run.err, HasSubstr(c.err)) << shown;
        }
    }
    EXPECT_EQ(settings()["socks_proxy"], "") << "not saved";
    EXPECT_EQ(settings()["use_proxy"], false);
}

TEST_F(CliTest, OnATerminalTheProgressLineIsRedrawnInPlace) {
    auto content = std::make_shared<const std::string>(make_content(8 * 1024 * 1024));
    serve("/o/m/resolve/main/slow.bin", content, 25ms);

    // One connection: over several the slow file would be done before the
    // line is drawn twice.
    CliProcess run(args({"-x", "1", hub("/o/m/resolve/main/slow.bin")}), dir.path(), 100);
    // Redraws start with "\r" and an erase to the end of the screen; two
    // progress renders in a row with no line break between them are the same
    // screen line drawn again.
    const std::string erase = "\r\x1b[J";
    auto renders_in_place = [&](const std::string& out) {
        int in_a_row = 0;
        for (size_t at = out.find(erase); at != std::string::npos;) {
            const size_t next = out.find(erase, at + erase.size());
            const std::string drawn = out.substr(at + erase.size(), next == std::string::npos ? next : next - at - erase.size());
            const bool progress = drawn.rfind("slow.bin ", 0) == 0 && drawn.find('%') != std::string::npos &&
                                  drawn.find('\n') == std::string::npos && next != std::string::npos;
            in_a_row = progress ? in_a_row + 1 : 0;
            if (in_a_row >= 2) return true;
            at = next;
        }
        return false;
    };
    ASSERT_TRUE(run.wait_for_output(renders_in_place)) << ::testing::PrintToString(run.out());
    run.send_signal(SIGINT);
    EXPECT_EQ(run.wait(), 130);

    const std::string out = run.out();
    EXPECT_THAT(out, HasSubstr("slow.bin: 已暂停"));
}

// A file under the target name is resumed only when the records say the
// program left it unfinished; anything else is the user's and stays as it
// was, unless --overwrite or --continue says otherwise.
TEST_F(CliTest, OnlyTheProgramsOwnPartialFileIsResumed) {
    const std::string path = "/o/m/resolve/main/config.json";
    const std::string address = hub(path);
    auto content = std::make_shared<const std::string>(make_content(200 * 1024));
    serve(path, content);
    const std::string prefix = content->substr(0, 50 * 1024);
    const std::string folder = downloads().string();
    // Records from before fingerprints were kept, with the validator a
    // resume needs.
    const json own_unfinished = {{"unfinished_downloads",
                                  {{{"url", address}, {"filename", "config.json"}, {"save_path", folder},
                                    {"status", "paused"}, {"timestamp", "2026-01-01T10:00:00"},
                                    {"etag", etag_of(*content)}}}}};
    // The same file known from the other list: a history entry still marked "downloading" counts
    // as unfinished just as an entry in unfinished_downloads does. The record after this one has
    // the status "completed" and another address, and gives no right to the file.
    const json own_history = {{"download_history",
                               {{{"url", address}, {"filename", "config.json"}, {"status", "downloading"},
                                 {"timestamp", "2026-01-01T10:00:00"}, {"save_path", folder},
                                 {"etag", etag_of(*content)}}}}};
    // Another model's file of the same name, downloaded completely earlier.
    const json completed_elsewhere = {{"download_history",
                                       {{{"url", hub("/o/other/resolve/main/config.json")}, {"filename", "config.json"},
                                         {"status", "completed"}, {"timestamp", "2026-01-01T10:00:00"},
                                         {"save_path", folder}}}}};
    struct Case {
        const char* name;
        json records;
        std::string on_disk;
        std::vector<std::string> flags;
        bool takes_it;        // false: exit 3, the file untouched, no request
        std::string range;    // of the request, when it takes the file
    };
    const std::string resumed = "bytes=" + std::to_string(prefix.size()) + "-";
    // The foreign files are smaller than, equal to and larger than the served 204800 bytes,
    // because size must not decide: one of equal length is not taken as finished, nor a shorter
    // one as a beginning. For a resume the prefix of 51200 bytes has to give "bytes=51200-".
    const Case cases[] = {
        {"own unfinished record", own_unfinished, prefix, {}, true, resumed},
        {"own history record", own_history, prefix, {}, true, resumed},
        {"a file of another download", completed_elsewhere, "{\"model\": \"A\"}", {}, false, ""},
        {"foreign, smaller", json::object(), "XY", {}, false, ""},
        {"foreign, equal size", json::object(), std::string(content->size(), '\0'), {}, false, ""},
        {"foreign, larger", json::object(), std::string(content->size() + 10, 'z'), {}, false, ""},
        {"--overwrite", json::object(), "XY", {"--overwrite"}, true, ""},
        {"--continue", json::object(), prefix, {"--continue"}, true, resumed},
    };
    const json base = settings();
    const fs::path target = downloads() / "config.json";
    for (const Case& c : cases) {
        // Starts from the settings as they were before the first case, so the history of an
        // earlier run cannot speak for this one. The ledger is a separate record and is cleared
        // for the same reason.
        json stored = base;
        for (const auto& [key, value] : c.records.items()) stored[key] = value;
        write_file(settings_path(), stored.dump(4));
        forget_ledger();
        fs::create_directories(downloads());
        // An earlier case may have left the file without its write bit, and rewriting it would
        // then fail for an ordinary user. `add` sets this bit and leaves the others alone.
        if (fs::exists(target)) fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
        write_file(target.string(), c.on_disk);
        // Mode 0640, set exactly, so that the refused cases can show that the permissions were
        // left alone along with the content.
        const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
        fs::permissions(target, mode);
        const size_t before = server.request_count(path);
        std::vector<std::string> words = c.flags;
        words.push_back(address);

        const CliResult run = run_cli(args(words), dir.path());

        if (c.takes_it) {
            EXPECT_EQ(run.status, 0) << c.name << run.out << run.err;
            EXPECT_EQ(read_file(target.string()), *content) << c.name;
            // The list of requests grows through all the cases, so back() might belong to an
            // earlier one. This makes sure that the present run has asked for the file before its
            // Range header is judged.
            ASSERT_GT(server.request_count(path), before) << c.name;
            EXPECT_EQ(server.requests().back().header("range"), c.range) << c.name;
        } else {
            EXPECT_EQ(run.status, 3) << c.name << run.out << run.err;
            EXPECT_EQ(read_file(target.string()), c.on_disk) << c.name;
            EXPECT_EQ(fs::status(target).permissions(), mode) << c.name;
            EXPECT_EQ(server.request_count(path), before) << c.name;
            EXPECT_THAT(run.err, HasSubstr("--overwrite")) << c.name;
            // Continuing another address's file would join two files.
            const bool others = c.records.contains("download_history");
            // Compares two yes-or-no answers, so it fails both when the hint is missing and when
            // it is given wrongly. "foreign, smaller" must be offered --continue; "a file of
            // another download", the one refused case with a history record, must not.
            EXPECT_EQ(run.err.find("--continue") != std::string::npos, !others) << c.name;
        }
    }
}

// Records that carry the file as the program last wrote it: a partial file
// is resumed only while it is still that file, and only for its address.
TEST_F(CliTest, APartialFileIsResumedOnlyWhileItIsTheOneTheProgramWroteForThisAddress) {
    const std::string path = "/a/m1/resolve/main/model.bin";
    const std::string address = hub(path);
    auto content = std::make_shared<const std::string>(make_content(300 * 1024));
    serve(path, content);
    const std::string prefix = content->substr(0, 100 * 1024);
    const fs::path target = downloads() / "model.bin";
    struct Case {
        const char* name;
        std::string recorded_address;
        bool replace_file;  // the user moved another file of theirs over it afterwards
        bool takes_it;
    };
    // Each refused case breaks one condition. The second keeps the address but changes the file,
    // the third keeps file, fingerprint and ETag but records another address. Either alone has to
    // be enough for a refusal.
    const Case cases[] = {
        {"own partial, unchanged", address, false, true},
        {"own partial, replaced by the user's file", address, true, false},
        {"another model's partial of the same name", hub("/b/m2/resolve/main/model.bin"), false, false},
    };
    const json base = settings();
    for (const Case& c : cases) {
        fs::create_directories(downloads());
        if (fs::exists(target)) fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(target);
        write_file(target.string(), prefix);
        // Read after the prefix is written and before any replacement, so the record describes the
        // file as the program would have left it: size, modification time and inode.
        const auto print = read_fingerprint(target.string());
        ASSERT_TRUE(print);
        json stored = base;
        stored["unfinished_downloads"] = {{{"url", c.recorded_address}, {"filename", "model.bin"},
                                           {"save_path", downloads().string()}, {"status", "paused"},
                                           {"timestamp", "2026-01-01T10:00:00"}, {"etag", etag_of(*content)},
                                           {"fingerprint", {{"size", print->size}, {"mtime_ns", print->mtime_ns},
                                                            {"inode", print->inode}}}}};
        write_file(settings_path(), stored.dump(4));
        std::string on_disk = prefix;
        if (c.replace_file) {
            on_disk = "the user's own notes";
            // Written beside the folder and moved over the target, as opposed to being written
            // into it, which would keep the inode. After the rename the path leads to another
            // inode and to 20 bytes in place of 102400, so the stored fingerprint no longer fits.
            write_file(dir.file("mine"), on_disk);
            fs::rename(dir.file("mine"), target);
        }
        const size_t before = server.request_count(path);

        const CliResult run = run_cli(args({address}), dir.path());

        if (c.takes_it) {
            EXPECT_EQ(run.status, 0) << c.name << run.out << run.err;
            EXPECT_EQ(read_file(target.string()), *content) << c.name;
            EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(prefix.size()) + "-");
        } else {
            EXPECT_EQ(run.status, 3) << c.name << run.out << run.err;
            EXPECT_EQ(read_file(target.string()), on_disk) << c.name;
            EXPECT_EQ(server.request_count(path), before) << c.name;
            EXPECT_THAT(run.err, HasSubstr("--overwrite")) << c.name;
        }
    }
}

TEST_F(CliTest, RunningTheSameCommandAgainAfterItFinishedFetchesNothing) {
    const std::string path = "/o/m/resolve/main/done.bin";
    auto content = std::make_shared<const std::string>(make_content(128 * 1024));
    server.on(path, [content](const Request& request) {
        // A copy, because the request is const and its Range may have to go. In HTTP a Range sent
        // with an If-Range that names another version is ignored and the whole file is sent;
        // dropping the header gives that effect. The quotes belong to the ETag's value and so to
        // the comparison.
        Request asked = request;
        if (!request.header("if-range").empty() && request.header("if-range") != "\"v1\"") asked.headers.erase("range");
        Reply reply = file_reply(asked, content);
        reply.headers.emplace_back("ETag", "\"v1\"");
        return reply;
    });
    ASSERT_EQ(run_cli(args({hub(path)}), dir.path()).status, 0);
    const size_t before = server.request_count(path);

    const CliResult again = run_cli(args({hub(path)}), dir.path());

    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(read_file((downloads() / "done.bin").string()), *content);
    // Exactly one further request. Its range starts at 131072, one past the last byte 131071 of
    // the 128 KiB file, so a server whose file has the same length has no bytes to send for it.
    ASSERT_EQ(server.request_count(path), before + 1);
    EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(content->size()) + "-")
        << "asked only whether it is still the same file";
    EXPECT_EQ(history_record("done.bin")["status"], "completed");
}

TEST_F(CliTest, ContinuingAFileTheProgramDidNotWriteSaysItsBeginningWasNotChecked) {
    const std::string path = "/o/m/resolve/main/adopted.bin";
    auto content = std::make_shared<const std::string>(make_content(64 * 1024));
    serve(path, content);
    fs::create_directories(downloads());
    // Shorter than the server's file, and as long as it: neither beginning
    // was ever compared with anything.
    for (const size_t size : {size_t{16 * 1024}, content->size()}) {
        const fs::path target = downloads() / "adopted.bin";
        if (fs::exists(target)) fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(target);
        // Filled with one letter so that it is plainly a stranger's file. The run is still
        // expected to succeed, because -c takes over what is there; what the program owes the user
        // is the notice that this part was not compared.
        write_file(target.string(), std::string(size, 'u'));

        const CliResult run = run_cli(args({"-c", hub(path)}), dir.path());

        EXPECT_EQ(run.status, 0) << size << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("的开头部分是原有文件的内容，没有经过校验")) << size;
        // The next case's file is a stranger again.
        json stored = settings();
        // The run has just made the file its own in two records, the history and the ledger. Both
        // are emptied, or the second size would be tried on a file the program knows.
        stored["download_history"] = json::array();
        write_file(settings_path(), stored.dump(4));
        forget_ledger();
    }
}

TEST_F(CliTest, ASecondProcessNeverWritesAFileAnotherIsWriting) {
    const std::string path = "/o/m/resolve/main/shared.bin";
    auto content = std::make_shared<const std::string>(make_content(4 * 1024 * 1024));
    serve(path, content, 25ms);
    const fs::path target = downloads() / "shared.bin";
    const fs::path partial = downloads() / "shared.bin.part";

    CliProcess first(args({hub(path)}), dir.path());
    // The second process may start only once the first has bytes in the partial file. Started
    // earlier, it could be the one to take the file, and the roles would be exchanged.
    ASSERT_TRUE(wait_for([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, 120s)) << first.out();
    const size_t requests_before = server.request_count(path);
    // The ledger makes the .part file the program's own, so the second
    // process would resume it: only the lock stands in the way.
    const CliResult second = run_cli(args({hub(path)}), dir.path());

    EXPECT_EQ(second.status, 3) << second.out << second.err;
    EXPECT_THAT(second.err, HasSubstr("文件正被另一个下载任务写入: " + partial.string()));
    EXPECT_EQ(server.request_count(path), requests_before) << "nothing asked, nothing written";
    // The refusal must not harm the process that was there first: it still ends with 0, and the
    // finished file equals the source.
    EXPECT_EQ(first.wait(), 0) << first.out() << first.err();
    EXPECT_EQ(read_file(target.string()), *content);
}

TEST_F(CliTest, ControlCharactersInANameBecomeUnderscores) {
    const std::string path = "/o/m/resolve/main/%1B%5B2Jevil%0Aname%7F.bin";
    serve(path, std::make_shared<const std::string>("payload"));

    const CliResult run = run_cli(args({hub(path)}), dir.path());

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(read_file((downloads() / "_[2Jevil_name_.bin").string()), "payload");
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_THAT(run.out, HasSubstr("已保存到 " + (downloads() / "_[2Jevil_name_.bin").string() + "\n"));
}

TEST_F(CliTest, UnderNohupAHangUpDoesNotEndTheDownload) {
    const std::string path = "/o/m/resolve/main/long.bin";
    auto content = std::make_shared<const std::string>(make_content(2 * 1024 * 1024));
    serve(path, content, 25ms);
    const fs::path target = downloads() / "long.bin";

    // As nohup starts it: SIGHUP ignored, which the child inherits.
    struct sigaction ignore {}, old {};
    // An ignored signal stays ignored across fork and exec, whereas a handler would be reset to
    // the default. It therefore has to be set before the process is constructed. The old action is
    // put back right afterwards, so only the child goes on ignoring SIGHUP.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old);
    CliProcess run(args({hub(path)}), dir.path());
    sigaction(SIGHUP, &old, nullptr);
    ASSERT_TRUE(wait_for([&] { return fs::exists(target) && fs::file_size(target) > 0; }, 120s)) << run.out();
    run.send_signal(SIGHUP);

    // A process ended by the hang-up would give 129, that is 128 + 1, so 0 shows that the signal
    // had no effect on the run.
    EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_EQ(read_file(target.string()), *content);
}

}  // namespace

namespace {

// Adds nothing to the fixture; it gives the list tests a suite name of their own to be filtered
// by.
class CliListTest : public CliTest {};

TEST_F(CliListTest, AListOfFiveIntoTwoModelsKeepsFoldersChecksDigestsAndEndsWithTheWorstStatus) {
    // The two config.json files have 1000 and 1200 bytes, so one written in the other's place
    // would be noticed.
    std::map<std::string, std::shared_ptr<const std::string>> files = {
        {"/orgA/m1/resolve/main/config.json", std::make_shared<const std::string>(make_content(1000))},
        {"/orgA/m1/resolve/v2/sub/weights.bin", std::make_shared<const std::string>(make_content(300 * 1024))},
        {"/orgB/m2/resolve/main/config.json", std::make_shared<const std::string>(make_content(1200))},
        {"/orgB/m2/resolve/main/tokenizer.json", std::make_shared<const std::string>(make_content(2000))},
        {"/orgB/m2/resolve/main/bad.bin", std::make_shared<const std::string>(make_content(4000))},
    };
    for (const auto& [path, content] : files) serve(path, content);
    const std::string list =
        "# two models\n" + hub("/orgA/m1/resolve/main/config.json") + "\n" +
        hub("/orgA/m1/resolve/v2/sub/weights.bin") + "\n  sha256=" +
        sha256_hex(*files["/orgA/m1/resolve/v2/sub/weights.bin"]) + "\n\n" + hub("/orgB/m2/blob/main/config.json") +
        "\nnot an address\n" + hub("/orgB/m2/resolve/main/tokenizer.json") + "\n\tout=tok/renamed.json\n" +
        hub("/orgB/m2/resolve/main/bad.bin") + "\n  sha256=" + std::string(64, '0') + "\n";
    write_file(dir.file("models.txt"), list);

    // The list is named by a relative path, which works because the process starts in the folder
    // where the test has just written it.
    const CliResult run = run_cli(args({"-i", "models.txt", "--model-folders", "-j", "2"}), dir.path());

    // The worst of a digest mismatch (9) and an unusable line (1).
    EXPECT_EQ(run.status, 9) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("第 7 行: not an address"));
    EXPECT_EQ(read_file((downloads() / "orgA/m1/config.json").string()), *files["/orgA/m1/resolve/main/config.json"]);
    // The folder is made of owner and model, with the path inside the model kept below it. The
    // revision v2 does not appear, so /orgA/m1/resolve/v2/sub/weights.bin becomes
    // orgA/m1/sub/weights.bin.
    EXPECT_EQ(read_file((downloads() / "orgA/m1/sub/weights.bin").string()),
              *files["/orgA/m1/resolve/v2/sub/weights.bin"]);
    EXPECT_EQ(read_file((downloads() / "orgB/m2/config.json").string()), *files["/orgB/m2/resolve/main/config.json"]);
    EXPECT_EQ(read_file((downloads() / "orgB/m2/tok/renamed.json").string()),
              *files["/orgB/m2/resolve/main/tokenizer.json"])
        << "out= names the file inside its model's folder";
    EXPECT_EQ(history_record("orgA/m1/config.json")["status"], "completed");
    EXPECT_EQ(history_record("orgB/m2/config.json")["status"], "completed");
    EXPECT_EQ(history_record("orgB/m2/bad.bin")["status"], "error") << "a digest from the list is checked";
    // The summary: one row per file, the failed one named.
    EXPECT_THAT(run.out, HasSubstr("orgA/m1/sub/weights.bin"));
    // The pattern leaves the width of the columns and the exact size open, and fixes the name, a
    // size in B, KB or MB, and the result at the end of the row.
    EXPECT_THAT(run.out, ::testing::ContainsRegex("orgB/m2/bad.bin +[0-9.]+ [KM]?B +失败"));
    EXPECT_THAT(run.out, ::testing::ContainsRegex("orgB/m2/tok/renamed.json +[0-9.]+ [KM]?B +完成"));
}

// A list saved by an editor that starts it with a byte order mark, and one
// that names a file twice, are taken as meant; two files that would land
// under one name are refused before anything starts, with the way out.
TEST_F(CliListTest, AByteOrderMarkAndARepeatAreTakenInAndAClashSaysWhichOptionSettlesIt) {
    const auto content = std::make_shared<const std::string>(make_content(5000));
    serve("/org/m1/resolve/main/config.json", content);
    serve("/org/m1/resolve/main/onnx/config.json", content);
    const std::string config = hub("/org/m1/resolve/main/config.json");
    write_file(dir.file("list.txt"), "\xEF\xBB\xBF" + config + "\n# again\n" + config + "\n");

    const CliResult run = run_cli(args({"-i", "list.txt"}), dir.path());

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("list.txt 第 3 行: " + config + "（与第 1 行是同一个下载，只下载一次）\n"));
    EXPECT_EQ(read_file((downloads() / "config.json").string()), *content);
    size_t asked = 0;
    for (const Request& request : server.requests()) asked += request.path == "/org/m1/resolve/main/config.json";
    EXPECT_EQ(asked, 1u);

    const std::string onnx = hub("/org/m1/resolve/main/onnx/config.json");
    write_file(dir.file("clash.txt"), config + "\n" + onnx + "\n");
    const CliResult clash = run_cli(args({"-i", "clash.txt", "-d", "other"}), dir.path());
    EXPECT_EQ(clash.status, 2) << clash.out << clash.err;
    EXPECT_EQ(clash.err, "quorlin-dl: 两个地址会保存为同一个文件 config.json: " + config + "（第 1 行） 和 " + onnx +
                             "（第 2 行）（加 --model-folders 按 组织/模型/文件路径 分开保存，或在列表中用 out= "
                             "为其中一个另取文件名）\n");
    EXPECT_FALSE(fs::exists(dir.path() / "other" / "config.json"));
}

// A list that could not be used whole ends with a failure summary, never
// "全部完成"; a size the server never told shows as "-".
TEST_F(CliListTest, AListWithLinesItCouldNotUseEndsInAFailureSummary) {
    serve("/o/m/resolve/main/good.bin", std::make_shared<const std::string>(make_content(3000)));
    server.on("/o/m/resolve/main/gone.bin", [](const Request&) { return answer(404, "no such file"); });
    const std::string good = hub("/o/m/resolve/main/good.bin") + "\n";
    const std::string gone = hub("/o/m/resolve/main/gone.bin") + "\n";
    struct Case {
        const char* what;
        std::string list;
        int status;
        std::string last_line;  // of standard output
        std::string row;        // a summary row, as a pattern; "" for no table
    };
    // Unusable lines alone give 1 when something was downloaded. In the second case the 404 gives
    // 8, which outranks that 1. With nothing usable the run counts as bad usage and ends with 2,
    // without a table or a summary.
    const Case cases[] = {
        {"a completed file, two unusable lines", good + "not an address\nnor this\n", 1, "1 个完成，2 行无法使用",
         "good.bin +[0-9.]+ KB +完成"},
        {"a missing file too", good + gone + "not an address\n", 8, "1 个文件下载失败，1 个完成，1 行无法使用",
         "gone.bin +- +失败: 服务器上没有这个文件 \\(404\\)"},
        {"no usable line", "not an address\nnor this\n", 2, "", ""},
    };
    for (const Case& c : cases) {
        fs::remove_all(downloads());
        write_file(dir.file("list.txt"), c.list);

        const CliResult run = run_cli(args({"-i", "list.txt"}), dir.path());

        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
        EXPECT_THAT(run.out, Not(HasSubstr("全部完成"))) << c.what;
        if (c.last_line.empty()) {
            EXPECT_EQ(run.out, "") << c.what;
            EXPECT_THAT(run.err, ::testing::EndsWith("quorlin-dl: 列表中没有可下载的地址\n")) << c.what;
        } else {
            // The newline in front makes the match cover the complete last line. Without it, "1
            // 个完成，2 行无法使用" would also match the end of a summary that begins with failed files.
            EXPECT_THAT(run.out, ::testing::EndsWith("\n" + c.last_line + "\n")) << c.what << "\n" << run.out;
            EXPECT_THAT(run.out, ::testing::ContainsRegex(c.row)) << c.what << "\n" << run.out;
        }
        EXPECT_THAT(run.err, HasSubstr("list.txt 第 ")) << "each unusable line is named: " << c.what;
    }
}

}  // namespace
