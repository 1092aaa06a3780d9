// quorlin-dl's options as the parser reads them (the access token, speed
// limit and proxy forms, "--"), the manual page that lists them, and the
// token as the real binary handles it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "cli/cli_options.h"
#include "cli/cli_process.h"
#include "cli/progress_printer.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "support/content.h"
#include "support/gated_file.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace quorlin::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the real parser on args with a program name put in front. The char pointers are taken after
// the insertion, since inserting moves the strings, and they point into the by-value args, which
// lives until the call returns. The result holds either the options or an exit status; std::get on
// the wrong one throws, which fails the test.
std::variant<CliOptions, int> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quorlin-dl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse_cli_options(static_cast<int>(argv.size()), argv.data());
}

TEST(CliNetworkOptions, LimitRateTakesCurlsSuffixes) {
    EXPECT_EQ(parse_rate("5M"), 5LL << 20);
    EXPECT_EQ(parse_rate("500k"), 500LL << 10);
    // 1.5 times 2^30 is 3 times 2^29, or 1610612736, so the fraction has to be multiplied out
    // before the value becomes a whole number of bytes.
    EXPECT_EQ(parse_rate("1.5G"), 3LL << 29);
    EXPECT_EQ(parse_rate("250000"), 250000);
    EXPECT_EQ(parse_rate("0"), 0);
    // The refused forms are no text, a suffix without a number, an unknown suffix, a minus sign, a
    // space, a second dot and a two-letter suffix.
    for (const char* bad : {"", "M", "5X", "-5M", "5 M", "1.2.3K", "5MB"}) EXPECT_EQ(parse_rate(bad), std::nullopt) << bad;

    const auto options = parse({"--limit-rate", "5M", "https://example.test/a"});
    ASSERT_TRUE(std::holds_alternative<CliOptions>(options));
    EXPECT_EQ(std::get<CliOptions>(options).limit_rate, 5LL << 20);
    // Capture has to start before the parser runs and end with GetCapturedStderr, because
    // GoogleTest allows one capture of a stream at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::get<int>(parse({"--limit-rate", "fast", "https://example.test/a"})), 2);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("--limit-rate"));
}

TEST(CliNetworkOptions, ProxyTakesSocks5SchemesAndRefusesOthers) {
    // The scheme is matched without regard to case and dropped, so all four spellings must give
    // the same host and port.
    for (const char* typed : {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080", "SOCKS5H://127.0.0.1:1080",
                              "127.0.0.1:1080"}) {
        const auto options = parse({"--proxy", typed, "https://example.test/a"});
        ASSERT_TRUE(std::holds_alternative<CliOptions>(options)) << typed;
        EXPECT_EQ(*std::get<CliOptions>(options).proxy, "127.0.0.1:1080") << typed;
    }
    for (const char* typed : {"http://127.0.0.1:8080", "socks4://127.0.0.1:1080", "https://127.0.0.1:443"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(std::get<int>(parse({"--proxy", typed, "https://example.test/a"})), 2) << typed;
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("不支持的代理协议")) << typed;
    }
}

TEST(CliOptions, EverythingAfterADoubleDashIsAnAddress) {
    const auto options = parse({"-d", "models", "--", "https://example.test/a", "https://example.test/b"});
    ASSERT_TRUE(std::holds_alternative<CliOptions>(options));
    const CliOptions& read = std::get<CliOptions>(options);
    EXPECT_EQ(read.addresses, (std::vector<std::string>{"https://example.test/a", "https://example.test/b"}));
    EXPECT_EQ(read.folder, "models");

    testing::internal::CaptureStderr();
    // -q would be an option before the --. Comparing the whole of stderr below also shows that no
    // second line is printed.
    EXPECT_EQ(std::get<int>(parse({"--", "https://example.test/a", "-q"})), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quorlin-dl: 不是下载地址: \"-q\"（下载地址以 https:// 或 http:// 开头，后接主机名和文件路径）\n")
        << "an option's spelling after -- is an address";
}

// Whatever the parser trips over is one Chinese line naming the option,
// and the spellings of wget and curl are answered with ours.
TEST(CliOptions, AMistypedOptionIsOneChineseLineNamingIt) {
    const std::string a = "https://example.test/o/m/resolve/main/a.bin";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--continue=maybe", a}, "开关选项 --continue 不接受参数（收到的是 \"maybe\"）"},
        {{"-q=0", a}, "开关选项 -q 不接受参数（收到的是 \"-q=0\"）"},
        {{"-j=4", a}, "短选项与它的参数之间用空格隔开: -j 4"},
        {{"-Z=4", a}, "未知选项: -Z（收到的是 \"-Z=4\"）"},
        {{a, "-d"}, "选项 --dir 缺少参数"},
        {{"-x", a}, "-x/--connections 需要 1 到 16 之间的整数，收到的是 \"" + a + "\""},
        {{"-nc", a}, "不需要 -nc/--no-clobber：已有的文件默认不会被覆盖"},
        {{"--no-clobber", a}, "不需要 -nc/--no-clobber"},
        {{"-C", "-", a}, "继续下载已有的部分文件请用 -c/--continue"},
        {{"--continue-at", "-", a}, "请用 -c/--continue"},
        {{"-O", a}, "另取文件名请用 -o/--out 文件名"},
        {{"--output-document", "x.bin", a}, "--output-document 在这里是 -o/--out"},
        {{"--directory-prefix", "models", a}, "--directory-prefix 在这里是 -d/--dir"},
    };
    for (const auto& [words, line] : cases) {
        testing::internal::CaptureStderr();
        const auto parsed = parse(words);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string shown = ::testing::PrintToString(words);
        ASSERT_TRUE(std::holds_alternative<int>(parsed)) << shown;
        EXPECT_EQ(std::get<int>(parsed), 2) << shown;
        EXPECT_THAT(err, HasSubstr(line)) << shown;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown << err;
        EXPECT_FALSE(has_ascii_sentence(err)) << shown << err;
    }
}

TEST(CliOptions, TheHelpIsInChineseWithItsDescriptionsInOneColumn) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(std::get<int>(parse({"--help"})), 0);
    const std::string help = testing::internal::GetCapturedStdout();
    EXPECT_THAT(help, HasSubstr("用法: quorlin-dl [选项] [地址...]"));
    EXPECT_THAT(help, HasSubstr("--dir 目录 "));
    EXPECT_THAT(help, HasSubstr("--proxy 主机:端口 "));
    // The search respects case, so option names such as --dir do not trip it; it looks for
    // placeholders left in English capitals.
    for (const char* english : {"ADDRESS", "DIR", "NAME", "FILE", "PATH", "RATE", "HOST"})
        EXPECT_THAT(help, Not(HasSubstr(english)));

    // Between the usage line and the exit statuses: "  name  description",
    // every description at the same terminal column, Chinese names too.
    const std::string table = help.substr(help.find("参数:"), help.find("退出状态:") - help.find("参数:"));
    std::istringstream lines(table);
    std::set<int> starts;
    for (std::string line; std::getline(lines, line);) {
        // Keeps rows that start with exactly two spaces and then text. Headings start at the
        // margin and continuation lines are indented further, so both are passed over.
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
        // A name may hold single spaces, as in --dir 目录, so it ends at the first run of two. A row
        // without one has no description on its line.
        const size_t gap = line.find("  ", 2);
        if (gap == std::string::npos) continue;
        // Measures in terminal columns, not bytes: "  --dir 目录" takes 12 columns but 14 bytes, so
        // 18 spaces must follow to reach column 30.
        starts.insert(ProgressPrinter::columns(line.substr(0, line.find_first_not_of(' ', gap))));
    }
    // Comparing sets also fails when no row was recognised, since an empty set is not {30}.
    EXPECT_EQ(starts, std::set<int>{30}) << help;
}

// Every long option the parser reads is in the manual page, and every one
// the page names is read: an option added, renamed or dropped without the
// page fails here.
TEST(CliOptions, TheManualPageNamesExactlyTheLongOptionsTheParserReads) {
    // The three parents are tests/cli, tests and the root of the source tree. The starting path is
    // set at compile time, so the sources must still be there when the test runs.
    const fs::path page = fs::path(__FILE__).parent_path().parent_path().parent_path() / "dist/man/quorlin-dl.1.scd";
    ASSERT_TRUE(fs::exists(page)) << page;
    const std::string text = read_file(page.string());
    const std::regex long_option("--[a-z][a-z0-9-]*");
    std::set<std::string> in_page;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), long_option); it != std::sregex_iterator(); ++it)
        in_page.insert(it->str());
    const std::vector<std::string> known = cli_long_options();
    // set_difference needs sorted input, which the sets give, and repeated mentions in the page
    // collapse into one. Two calls are needed because each reports what one side has and the other
    // lacks.
    const std::set<std::string> parsed(known.begin(), known.end());

    std::vector<std::string> not_in_page, not_parsed;
    std::set_difference(parsed.begin(), parsed.end(), in_page.begin(), in_page.end(), std::back_inserter(not_in_page));
    std::set_difference(in_page.begin(), in_page.end(), parsed.begin(), parsed.end(), std::back_inserter(not_parsed));
    EXPECT_THAT(not_in_page, ::testing::IsEmpty()) << "read by the parser, missing from " << page;
    EXPECT_THAT(not_parsed, ::testing::IsEmpty()) << "in " << page << ", unknown to the parser";
}

class CliTokenTest : public ::testing::Test {
protected:
    CliTokenTest() {
        // The members below are built before this body runs, whatever their place in the class, so
        // dir, server, kToken and content are ready here.
        const json stored = {{"download_path", (dir.path() / "downloads").string()}, {"max_retries", 1}};
        write_file(dir.file("quorlin_downloader_config.json"), stored.dump(4));
        serve_gated_file(server, "/org/gated/resolve/main/w.bin", kToken, "/blobs/1", content);
        ::unsetenv("QUORLIN_TOKEN");
    }
    // A test sets the variable in this process's own environment, so it is removed even when that
    // test ends early; otherwise it would reach the tests that follow.
    ~CliTokenTest() override { ::unsetenv("QUORLIN_TOKEN"); }

    // `program` and `ca_file` replace the built ones (copies another user can
    // reach: a build below a folder only its owner may enter is not).
    CliResult download(std::vector<std::string> extra, const std::filesystem::path& program = {},
                       const std::string& ca_file = "") {
        std::vector<std::string> out;
        const TransferOptions routing = server.transfer_options();
        for (const auto& entry : routing.connect_to) out.insert(out.end(), {"--test-connect-to", entry});
        out.insert(out.end(), {"--test-ca-file", ca_file.empty() ? routing.ca_file : ca_file});
        out.insert(out.end(), extra.begin(), extra.end());
        // The address is the file's blob page, while the fixture registers the file under
        // /resolve/, so each successful run also depends on the program turning one into the
        // other.
        out.push_back(std::string("https://") + HUB_HOST + "/org/gated/blob/main/w.bin");
        return run_cli(out, dir.path(), {}, program);
    }

    const std::string kToken = "qt_cli_5e1d2c3b4a5f6e7d8c9b0a1f";
    TempDir dir;
    TestServer server;
    std::shared_ptr<const std::string> content = std::make_shared<const std::string>(make_content(100000));
};

TEST_F(CliTokenTest, ComesFromTheEnvironmentOrAFileAndIsNeverSaved) {
    const CliResult none = download({});
    EXPECT_EQ(none.status, 6);
    EXPECT_THAT(none.err, HasSubstr("需要访问令牌（可用环境变量 QUORLIN_TOKEN 或 --token-file 文件 给出访问令牌）\n"));

    write_file(dir.file("wrong-token"), "qt_wrong\n");
    const CliResult wrong = download({"--token-file", dir.file("wrong-token")});
    EXPECT_EQ(wrong.status, 6);
    EXPECT_THAT(wrong.err, HasSubstr("访问令牌无效或无权访问该文件\n")) << "a token was given: no hint";

    ::setenv("QUORLIN_TOKEN", kToken.c_str(), 1);
    const CliResult from_env = download({});
    EXPECT_EQ(from_env.status, 0) << from_env.out << from_env.err;
    EXPECT_EQ(read_file((dir.path() / "downloads" / "w.bin").string()), *content);
    fs::remove(dir.path() / "downloads" / "w.bin");
    ::unsetenv("QUORLIN_TOKEN");

    // The first line only: a file may end in a newline or carry a comment.
    write_file(dir.file("token"), kToken + "\nsecond line\n");
    const CliResult from_file = download({"--token-file", dir.file("token")});
    EXPECT_EQ(from_file.status, 0) << from_file.out << from_file.err;

    for (const CliResult* r : {&none, &wrong, &from_env, &from_file})
        EXPECT_THAT(r->out + r->err, Not(HasSubstr(kToken)));
    for (const char* file : {"quorlin_downloader_config.json", "quorlin_downloader.log"})
        EXPECT_THAT(read_file(dir.file(file)), Not(HasSubstr(kToken))) << file;
    EXPECT_EQ(json::parse(read_file(dir.file("quorlin_downloader_config.json"))).value("access_token", ""), "");

    const CliResult missing = download({"--token-file", dir.file("no-such-file")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("无法读取访问令牌文件"));
}

// A token that cannot be used ends the run before any request, with one
// line that says why in Chinese.
TEST_F(CliTokenTest, AnUnusableTokenIsRefusedWithOneChineseLine) {
    // The token on the second line must not be picked up: the first line alone counts, even when
    // it is empty.
    write_file(dir.file("empty-first-line"), "\n" + kToken + "\n");
    write_file(dir.file("locked"), kToken);
    fs::permissions(dir.file("locked"), fs::perms::none);
    give_to_other_user(dir.path());
    struct Case {
        std::string file;    // --token-file, or "" for none
        const char* env;     // QUORLIN_TOKEN, or nullptr for unset
        bool other_user;     // root reads any file
        std::string line;
    };
    const Case cases[] = {
        {dir.file("no-such-file"), nullptr, false, "无法读取访问令牌文件 " + dir.file("no-such-file") + ": 文件不存在"},
        {dir.path().string(), nullptr, false, "无法读取访问令牌文件 " + dir.path().string() + ": 是一个文件夹"},
        {dir.file("locked"), nullptr, true, "无法读取访问令牌文件 " + dir.file("locked") + ": 没有权限"},
        {dir.file("empty-first-line"), nullptr, false, "访问令牌文件 " + dir.file("empty-first-line") + " 的第一行是空的"},
        {"", "", false, "环境变量 QUORLIN_TOKEN 是空的"},
        {"", "qt two words", false, "环境变量 QUORLIN_TOKEN 含有空格或控制字符，不是可用的访问令牌"},
    };
    for (const Case& c : cases) {
        // A null env leaves the variable unset, while an empty one sets it to nothing, which has
        // to be refused with a message of its own.
        if (c.env) ::setenv("QUORLIN_TOKEN", c.env, 1);
        const std::vector<std::string> extra =
            c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--token-file", c.file};
        // Copied here, as root: the other user could not read the originals.
        FilesForOtherUser shared;
        std::filesystem::path program;
        std::string ca_file;
        if (c.other_user) {
            program = shared.reachable(QUORLIN_DL_BINARY);
            ca_file = shared.reachable(server.transfer_options().ca_file).string();
        }
        // Status and output are joined into one string, so both ways of running give the same
        // thing to compare and any extra line makes the comparison fail.
        const auto run = [&] {
            const CliResult r = download(extra, program, ca_file);
            return std::to_string(r.status) + "\n" + r.out + r.err;
        };
        const std::string result = c.other_user ? run_as_other_user(run) : run();
        ::unsetenv("QUORLIN_TOKEN");
        EXPECT_EQ(result, "2\nquorlin-dl: " + c.line + "\n") << c.line;
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
