#include "cli/cli_options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>

#include "common/limits.h"
#include "cli/exit_status.h"
#include "cli/progress_printer.h"
#include "common/text.h"
#include "config_manager/proxy_address.h"
#include "downloader/http/parsed_url.h"
#include "downloader/model_address.h"
#include "session/proxy_input.h"

namespace fs = std::filesystem;

namespace {

// A usage error: its text is the one line the user gets.
struct UsageError {
    std::string message;
};

std::string trimmed(const std::string& text) { return quorlin::trim(text); }

// Accepts the text only if the whole of it is a number within low and high, both included.
// from_chars skips no blanks and takes no plus sign. "4x" fails because ptr stops at the x, an
// empty text or an overflowing number fails through ec, and "-1" fails on the lower bound.
int whole_number_in(const std::string& option, const std::string& text, int low, int high) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high) {
        throw UsageError{option + " 需要 " + std::to_string(low) + " 到 " + std::to_string(high) +
                         " 之间的整数，收到的是 \"" + text + "\""};
    }
    return value;
}

// Only checks. The caller strips the scheme again to get the address it stores.
void check_proxy(const std::string& typed) {
    const ProxyText text = strip_proxy_scheme(typed);
    if (!text.error.empty()) throw UsageError{"--proxy: " + text.error};
    const std::string& proxy = text.address;
    const auto address = parse_proxy_address(proxy);
    // The test of address comes first because the optional may be empty. The host check below
    // relies on the same order: it reads address->host only once port_ok is true.
    const bool port_ok = address && address->port >= 1 && address->port <= 65535;
    // The colon is looked for in the text itself, so a bare host name is refused whatever the
    // parser made of it.
    if (proxy.find(':') == std::string::npos || !port_ok || trimmed(address->host).empty()) {
        throw UsageError{"--proxy 需要 主机:端口 形式的 SOCKS5 代理地址（端口 1–65535），收到的是 \"" + proxy + "\""};
    }
}

// The options of earlier releases and of other download tools that users
// type out of habit: each is refused with the spelling to use instead.
constexpr const char* kNoClobberHint =
    "不需要 -nc/--no-clobber：已有的文件默认不会被覆盖（本程序下载的完整文件不再下载，其他文件保持原样并报错）；"
    "要覆盖请用 --overwrite";
constexpr const char* kContinueAtHint = "继续下载已有的部分文件请用 -c/--continue（-C - 在这里是 -c）";
struct OldSpelling {
    const char* names;  // CLI11's form
    // Chooses between add_option and add_flag in describe_options. With true, the word after the
    // old option is consumed as its value and does not end up among the addresses.
    bool takes_value;
    const char* hint;
};
constexpr OldSpelling kOldSpellings[] = {
    {"--output", true, "--output 已改为 -d/--dir（下载目录）"},
    {"--output-dir", true, "--output-dir 在这里是 -d/--dir（下载目录）"},
    {"--directory-prefix", true, "--directory-prefix 在这里是 -d/--dir（下载目录）"},
    {"-n,--name", true, "-n/--name 已改为 -o/--out（文件名）"},
    {"-O,--remote-name", false, "文件名默认取自地址，不需要 -O；另取文件名请用 -o/--out 文件名"},
    {"--output-document", true, "--output-document 在这里是 -o/--out（文件名）"},
    {"--retry", true, "--retry 在这里是 --tries N（尝试次数）"},
    {"--no-clobber", false, kNoClobberHint},
    {"-C,--continue-at", true, kContinueAtHint},
};

// An empty text counts as no digits at all, so "-c" followed by an empty word is not mistaken for
// a connection count.
bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Short options CLI11 would misread before it ever sees them: "-c 4" once
// gave the connections (now -c is --continue and the 4 would be taken for an
// address); wget's "-nc" reads as -n with the value "c"; "-q=0" as an
// option named "-"; curl's "-C -" takes "-" for the offset.
void refuse_misread_short_forms(int argc, char** argv, const CLI::App& app) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return;
        if (word == "-nc") throw UsageError{kNoClobberHint};
        if (word.rfind("-C", 0) == 0) throw UsageError{kContinueAtHint};
        if (word.size() > 2 && word[0] == '-' && word[1] != '-' && word[2] == '=') {
            const std::string letter = word.substr(0, 2);
            const CLI::Option* option = app.get_option_no_throw(letter);
            if (!option) throw UsageError{"未知选项: " + letter + "（收到的是 \"" + word + "\"）"};
            if (option->get_expected_max() == 0)
                throw UsageError{"开关选项 " + letter + " 不接受参数（收到的是 \"" + word + "\"）"};
            throw UsageError{"短选项与它的参数之间用空格隔开: " + letter + " " + word.substr(3)};
        }
        std::string count;
        if (word == "-c" && i + 1 < argc && all_digits(argv[i + 1])) count = argv[i + 1];
        if (word.size() > 2 && word.rfind("-c", 0) == 0 && all_digits(word.substr(2))) count = word.substr(2);
        if (!count.empty()) {
            throw UsageError{"-c 现在表示 --continue（继续已有文件）；连接数请用 -x " + count};
        }
    }
}

// "sha-256=HEX" (aria2's form; "sha256=" too): the 64 hex digits in lower case.
std::string parse_checksum(const std::string& text) {
    const auto equals = text.find('=');
    // Without an equals sign kind becomes empty and matches neither accepted name, so a bare hash
    // is refused as well.
    std::string kind = text.substr(0, equals == std::string::npos ? 0 : equals);
    // tolower is undefined for negative values, which bytes of non-ASCII text can be where char is
    // signed; hence the cast.
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string hex = equals == std::string::npos ? "" : trimmed(text.substr(equals + 1));
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool hex_ok = hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
    if ((kind != "sha-256" && kind != "sha256") || !hex_ok) {
        throw UsageError{"--checksum 需要 sha-256=<64 位十六进制数字> 的形式，收到的是 \"" + text + "\""};
    }
    return hex;
}

// -o was given a whole path: its folder belongs to -d. A path that is an
// existing folder was meant as the download folder itself.
std::string absolute_out_hint(const std::string& typed) {
    // Normalising works on the text alone: "/data//x/../m.bin" becomes "/data/m.bin". A trailing
    // slash is kept and leaves the path without a file name, which the test below uses.
    const fs::path path = fs::path(typed).lexically_normal();
    std::error_code ignored;
    std::string instead;
    // The error_code form returns false for a path that cannot be examined, where the other form
    // could throw out of the building of this message.
    if (fs::is_directory(path, ignored) || !path.has_filename()) {
        instead = "-d " + typed;
    } else {
        // For "/data/models/m.bin" the hint reads "-d /data/models -o m.bin".
        instead = "-d " + path.parent_path().string() + " -o " + path.filename().string();
    }
    return "-o/--out 是下载目录中的文件名或相对路径，不能以 / 开头（请用 " + instead + "）";
}

// The engine takes an address without a scheme as https:// when it starts
// with a host name; anything else is refused here, naming both schemes the
// program downloads from.
void check_address(const std::string& address) {
    if (address.empty()) throw UsageError{"下载地址不能为空"};
    if (!explicit_scheme(address).empty()) return;
    // The scheme is added only so that the host can be parsed out; the address itself stays as
    // typed.
    const auto parsed = ParsedUrl::parse("https://" + address);
    const std::string host = parsed ? parsed->host() : "";
    // A dot, a colon or the name localhost is what makes the first part count as a host.
    // "example.com/m.bin" passes, while "org/m.bin" is refused because its host would be "org".
    if (host.find('.') != std::string::npos || host.find(':') != std::string::npos || host == "localhost") return;
    throw UsageError{"不是下载地址: \"" + address + "\"（下载地址以 https:// 或 http:// 开头，后接主机名和文件路径）"};
}

// The option a CLI11 message is about: the first word that starts with "-"
// (CLI11 words the name as typed, "--dir", or as declared, "-d,--dir").
std::string option_named_in(const std::string& what) {
    static const std::regex named(R"((?:^|[\s\[])(-{1,2}[A-Za-z0-9][A-Za-z0-9-]*))");
    std::smatch match;
    if (std::regex_search(what, match, named)) return match[1].str();
    return "";
}

// CLI11 words its errors in English, and every kind it can raise is said
// again here, in Chinese, naming the option where its text names one. No
// English reaches the user: a message of an unknown shape still gets a
// Chinese line.
std::string usage_message(const CLI::ParseError& e) {
    const std::string what = e.what();
    const std::string option = option_named_in(what);
    const std::string named = option.empty() ? "" : " " + option;
    if (dynamic_cast<const CLI::ConversionError*>(&e)) {
        // "Could not convert: --continue = maybe": a flag given a value.
        static const std::regex converted(R"(= (.*)$)");
        std::smatch match;
        const std::string value = std::regex_search(what, match, converted) ? "（收到的是 \"" + match[1].str() + "\"）" : "";
        return "开关选项" + named + " 不接受参数" + value;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        if (what.find("flag override") != std::string::npos) return "开关选项" + named + " 不接受参数";
        return "选项" + named + " 缺少参数";
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) return "多余的参数";
    if (dynamic_cast<const CLI::RequiredError*>(&e)) return "缺少必需的选项" + named;
    if (dynamic_cast<const CLI::RequiresError*>(&e)) return "选项" + named + " 需要与其他选项同用";
    if (dynamic_cast<const CLI::ExcludesError*>(&e)) return "选项" + named + " 不能与其他选项同用";
    if (dynamic_cast<const CLI::ValidationError*>(&e)) return "选项" + named + " 的参数无效";
    if (dynamic_cast<const CLI::FileError*>(&e) || dynamic_cast<const CLI::ConfigError*>(&e))
        return "无法读取选项文件";
    return "命令行参数无法解析" + (option.empty() ? std::string() : "（" + option + "）");
}

}  // namespace

// Reads a rate in bytes per second with an optional K, M or G in steps of 1024: "500K" gives
// 512000 and "1.5M" gives 1572864. Returns nullopt for an empty text, a unit without a number, a
// sign or a second decimal point.
std::optional<long long> parse_rate(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t end = text.size();
    double unit = 1;
    switch (text.back()) {
        case 'k': case 'K': unit = 1024.0; --end; break;
        case 'm': case 'M': unit = 1024.0 * 1024; --end; break;
        case 'g': case 'G': unit = 1024.0 * 1024 * 1024; --end; break;
        default: break;
    }
    const std::string number = text.substr(0, end);
    // Must come before stod, which would otherwise accept forms such as "1e5" or "inf", ignore
    // trailing text, and throw on a lone ".".
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos ||
        number.find('.') != number.rfind('.') || number == "." || number.size() > 15)
        return std::nullopt;
    const double value = std::stod(number) * unit;
    // Keeps the value well inside the range of long long before the cast, which drops any
    // fraction. "999999G" is about 1.07e15 and is refused.
    if (value > 1e15) return std::nullopt;
    return static_cast<long long>(value);
}

namespace {

// CLI11 pads the option column to a number of bytes; a Chinese word takes
// three bytes for two columns, and its description would start too early.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option(const CLI::Option* option, bool is_positional) const override {
        const int width = static_cast<int>(get_column_width());
        std::string out = "  " + make_option_name(option, is_positional) + make_option_opts(option);
        const int used = ProgressPrinter::columns(out);
        const std::string description = make_option_desc(option);
        if (!description.empty()) {
            // With a width of 30, a name part of 20 columns is followed by 10 spaces. One that
            // fills 30 columns or more pushes the description to the next line, indented by 30.
            out += used >= width ? "\n" + std::string(static_cast<size_t>(width), ' ')
                                 : std::string(static_cast<size_t>(width - used), ' ');
            for (const char c : description) {
                out += c;
                // Indents the further lines of a description to the same column. Going byte by
                // byte is sound in UTF-8, where a newline byte cannot occur inside a longer
                // character.
                if (c == '\n') out += std::string(static_cast<size_t>(width), ' ');
            }
        }
        return out + "\n";
    }
};

// What the parser writes while it reads the words; checked and moved into
// CliOptions afterwards.
struct TypedWords {
    // Numbers are held as text so that whole_number_in can refuse a bad one with its range; bound
    // to int, they would fail inside CLI11 with its own wording.
    std::string connections, jobs, tries, checksum;
    // Two flags instead of one, so that giving both can be refused and giving neither can be told
    // apart from --no-mirror.
    bool mirror = false, no_mirror = false;
    std::string proxy, proxy_mode, limit_rate;
    // Each registered old option with its hint. The option pointers belong to the CLI::App and are
    // valid only as long as it lives.
    std::vector<std::pair<CLI::Option*, const char*>> old_spellings;
};

// Every option a user may type, the help text and the old spellings. The
// manual page is checked against the options named here.
void describe_options(CLI::App& app, CliOptions& options, TypedWords& typed) {
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->label("Usage", "用法");
    app.get_formatter()->label("OPTIONS", "选项");
    app.get_formatter()->label("Positionals", "参数");
    app.get_formatter()->column_width(30);
    app.option_defaults()->group("选项");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.allow_extras();
    app.set_help_flag("-h,--help", "显示本帮助并退出");
    app.set_version_flag("--version", "quorlin-dl " QUORLIN_VERSION, "显示版本并退出");
    app.footer("退出状态:\n"
               "  0    全部完成\n"
               "  1    其他错误\n"
               "  2    用法错误（选项或参数有误）\n"
               "  3    文件读写错误（磁盘已满、目录只读、已有同名文件等）\n"
               "  4    网络错误（域名解析、连接被拒、超时、TLS、代理）\n"
               "  6    身份验证失败（401/403）\n"
               "  8    服务器返回其他错误（其余的 4xx/5xx）\n"
               "  9    SHA-256 校验不符\n"
               "  130  被 Ctrl+C 中断，143 被 SIGTERM 中断，129 被 SIGHUP 中断（再次运行同一命令即可继续）\n"
               "多个文件时取其中最大的状态。\n"
               "-- 之后的参数都是下载地址。\n"
               "--mirror/--no-mirror、--proxy、--proxy-mode、-x、--tries 只对本次运行有效，不写入设置文件。\n"
               "设置和选项都没有代理时，使用环境变量 ALL_PROXY/all_proxy 中的 socks5:// 或 socks5h:// 代理。");

    app.add_option("地址", options.addresses, "要下载的文件地址（模型库页面地址或下载地址），可给多个")
        ->type_name("")
        ->group("参数");
    app.add_option("-d,-P,--dir", options.folder, "下载目录（默认: 设置中的 download_path）")->type_name("目录");
    app.add_option("-o,--out", options.out_name,
                   "保存的文件名，可含子文件夹（下载目录中的相对路径；只能与一个地址同用）")
        ->type_name("文件名");
    app.add_option("-x,--connections", typed.connections,
                   "每个文件的连接数（" + std::to_string(quorlin::kMinConnections) + "–" +
                       std::to_string(quorlin::kMaxConnections) + "；默认取设置中的 connections，未设置时为 " +
                       std::to_string(quorlin::kDefaultConnections) + "）")
        ->type_name("N");
    app.add_flag("-c,--continue", options.continue_existing, "继续下载目标位置上已有的文件（本程序没有记录的）");
    app.add_flag("--overwrite", options.overwrite, "覆盖目标位置上已有的同名文件");
    app.add_option("-j,--jobs", typed.jobs,
                   "同时下载的文件数（" + std::to_string(quorlin::kMinActiveDownloads) + "–" +
                       std::to_string(quorlin::kMaxJobs) +
                       "；默认取设置中的 max_active_downloads，未设置时为 " +
                       std::to_string(quorlin::kDefaultActiveDownloads) + "）")
        ->type_name("N");
    app.add_option("--checksum", typed.checksum, "文件应有的 SHA-256（只能与一个地址同用），不符时失败")
        ->type_name("sha-256=HEX");
    app.add_option("--tries", typed.tries, "每个文件的尝试次数（1–100；默认取设置中的 max_retries）")->type_name("N");
    app.add_flag("--mirror", typed.mirror, "本次使用镜像地址（与 --test-connection 同用时测试镜像站）");
    app.add_flag("--no-mirror", typed.no_mirror, "本次不使用镜像地址");
    app.add_option("--proxy", typed.proxy, "本次经此 SOCKS5 代理下载")->type_name("主机:端口");
    app.add_option("--proxy-mode", typed.proxy_mode, "代理方式: global 全部经代理；resolve_only 只经代理解析下载地址")
        ->type_name("global|resolve_only");
    app.add_option("-i,--input-file", options.input_file,
                   "从文件读取下载地址（- 为标准输入）：每行一个地址，# 开头为注释；地址下缩进的行可写 "
                   "out=名称、dir=目录、sha256=校验值")
        ->type_name("文件");
    app.add_flag("--model-folders", options.model_folders, "模型库的文件保存到 目录/组织/模型/文件路径（保留子文件夹）");
    // Each of these takes one word per use: the words after it are addresses.
    app.add_option("-m,--model", options.models,
                   "下载整个模型（可重复）：组织/模型 或 组织/模型@版本；模型页面地址也可直接作为参数")
        ->type_name("组织/模型[@版本]")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--include", options.include,
                   "只下载模型中符合此模式的文件（shell 通配符，可重复；不含 / 的模式匹配任意文件夹中的文件名）")
        ->type_name("模式")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--exclude", options.exclude, "不下载模型中符合此模式的文件（可重复）")
        ->type_name("模式")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--revision", options.revision, "模型的版本（分支、标签或提交；默认 main）")->type_name("版本");
    app.add_flag("--dry-run", options.dry_run, "只列出模型的每个文件、大小以及是否需要下载，不下载");
    app.add_flag("--verify", options.verify,
                 "重新读取下载目录中本程序下载完成的文件，与记录的 SHA-256 比对，列出损坏、缺失和改动的文件；"
                 "与 --overwrite 同用时重新下载它们");
    app.add_option("--token-file", options.token_file,
                   "从此文件的第一行读取访问令牌（也可用环境变量 QUORLIN_TOKEN；本次有效，不保存）")
        ->type_name("路径");
    app.add_option("--limit-rate", typed.limit_rate, "本次所有下载合计的限速，如 500K、5M、1G（本次有效，不保存）")
        ->type_name("速度");
    app.add_flag("--test-connection", options.test_connection, "测试直连和代理连接并显示结果");
    app.add_flag("-q,--quiet", options.quiet, "全部成功时标准输出上什么也不显示；错误仍显示在标准错误上");
    app.add_flag("--json", options.json,
                 "标准输出上只有 JSON：每个文件开始和结束时各一行，运行结束时一行（供脚本读取；错误仍以中文显示在标准错误上）");
    for (const OldSpelling& old : kOldSpellings) {
        CLI::Option* option = old.takes_value ? app.add_option(old.names)->type_name("") : app.add_flag(old.names);
        typed.old_spellings.emplace_back(option->group(""), old.hint);
    }
}

}  // namespace

std::vector<std::string> cli_long_options() {
    // describe_options binds to options and typed by reference, so both must exist here although
    // nothing is parsed into them.
    CLI::App app;
    CliOptions options;
    TypedWords typed;
    describe_options(app, options, typed);
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // get_lnames gives the names without dashes. Short letters are left out, and the
        // positional argument has no long name to add.
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

std::variant<CliOptions, int> parse_cli_options(int argc, char** argv) {
    CliOptions options;
    TypedWords typed;
    CLI::App app("从 Quorlin 模型库下载文件的命令行程序。设置、下载历史和事件日志与窗口版共用当前目录中的\n"
                 "quorlin_downloader_config.json 和 quorlin_downloader.log。",
                 "quorlin-dl");
    describe_options(app, options, typed);
#ifdef QUORLIN_TEST_HOOKS
    // Lets the test suite send the hub's host names to its loopback server and
    // trust that server's certificate. Kept as options rather than environment
    // variables so nothing inherited can silently reroute a user's downloads:
    // each run that uses them names them on its own command line. Left out of
    // the help text and of the options the manual page lists, and compiled
    // only into builds that include the tests.
    app.add_option("--test-connect-to", options.test_connect_to)->group("");
    app.add_option("--test-ca-file", options.test_ca_file)->group("");
#endif

    try {
        refuse_misread_short_forms(argc, argv, app);
        try {
            app.parse(argc, argv);
        } catch (const CLI::Success& e) {
            // --help and --version: printed, and the run is done.
            app.exit(e);
            return exit_status::success;
        } catch (const CLI::ParseError& e) {
            throw UsageError{usage_message(e)};
        }
        for (const auto& [option, hint] : typed.old_spellings) {
            if (option->count() > 0) throw UsageError{hint};
        }
        for (const std::string& extra : app.remaining()) {
            // "--" ends the options, as in curl, wget and aria2c; what follows
            // it went to the addresses, so it is the only "--" left here.
            if (extra == "--") continue;
            if (extra.size() > 1 && extra[0] == '-') throw UsageError{"未知选项: " + extra};
            throw UsageError{"多余的参数: " + extra};
        }
        for (auto& address : options.addresses) {
            address = trimmed(address);
            check_address(address);
        }
        if (app.count("--input-file") && trimmed(options.input_file).empty()) {
            throw UsageError{"-i/--input-file 需要一个文件（- 为标准输入）"};
        }
        if (options.test_connection && !options.input_file.empty()) {
            throw UsageError{"--test-connection 只测试连接，不能同时给出 -i"};
        }
        if (app.count("--out") && !options.input_file.empty()) {
            throw UsageError{"-o/--out 不能与 -i 同用（列表中用 out= 指定文件名）"};
        }
        if (app.count("--checksum") && !options.input_file.empty()) {
            throw UsageError{"--checksum 不能与 -i 同用（列表中用 sha256= 指定校验值）"};
        }
        if (options.test_connection && !options.addresses.empty()) {
            throw UsageError{"--test-connection 只测试连接，不能同时给出下载地址"};
        }
        for (const std::string& model : options.models) {
            try {
                model_short_form(model);
            } catch (const std::invalid_argument& e) {
                throw UsageError{std::string("-m/--model: ") + e.what()};
            }
        }
        if (!options.models.empty() && app.count("--out"))
            throw UsageError{"-o/--out 不能与 -m 同用（模型的文件保存到 下载目录/组织/模型/文件路径）"};
        if (!options.models.empty() && app.count("--checksum"))
            throw UsageError{"--checksum 不能与 -m 同用（模型文件按文件列表中的 SHA-256 校验）"};
        if (options.test_connection && !options.models.empty()) {
            throw UsageError{"--test-connection 只测试连接，不能同时给出模型"};
        }
        if (app.count("--revision")) {
            options.revision = trimmed(options.revision);
            if (options.revision.empty() || options.revision.find_first_of(" \t") != std::string::npos)
                throw UsageError{"--revision 需要一个版本名（分支、标签或提交），收到的是 \"" + options.revision + "\""};
        }
        for (auto* patterns : {&options.include, &options.exclude}) {
            for (auto& pattern : *patterns) {
                pattern = trimmed(pattern);
                if (pattern.empty()) throw UsageError{"--include/--exclude 的模式不能为空"};
            }
        }
        if (options.verify && (!options.addresses.empty() || !options.input_file.empty() || !options.models.empty() ||
                               options.test_connection || options.dry_run)) {
            throw UsageError{"--verify 检查下载目录中已下载的文件，不能同时给出下载地址、模型或其他操作"};
        }
        const std::string several = std::to_string(options.addresses.size());
        if (app.count("--out")) {
            if (options.addresses.size() > 1) {
                throw UsageError{"-o/--out 是一个文件的文件名，只能与一个地址同用，这里有 " + several +
                                 " 个（下载目录请用 -d 目录）"};
            }
            options.out_name = trimmed(options.out_name);
            if (options.out_name.empty()) throw UsageError{"-o/--out 的文件名不能为空"};
            // The rest of the name (no "..", no empty part) is checked where
            // a list's out= is: by the engine, when the download is added.
            if (options.out_name.front() == '/') throw UsageError{absolute_out_hint(options.out_name)};
        }
        if (app.count("--dir") && trimmed(options.folder).empty()) throw UsageError{"-d/--dir 的目录不能为空"};
        if (app.count("--checksum")) {
            if (options.addresses.size() > 1) {
                throw UsageError{"--checksum 只能与一个地址同用，这里有 " + several + " 个"};
            }
            options.checksum = parse_checksum(typed.checksum);
        }
        if (options.json && (options.verify || options.test_connection))
            throw UsageError{"--json 只用于下载和 --dry-run，不能与 --verify 或 --test-connection 同用"};
        if (options.continue_existing && options.overwrite) {
            throw UsageError{"-c/--continue 和 --overwrite 不能同时使用"};
        }
        if (typed.mirror && typed.no_mirror) throw UsageError{"--mirror 和 --no-mirror 不能同时使用"};
        if (typed.mirror || typed.no_mirror) options.use_mirror = typed.mirror;
        if (app.count("--proxy")) {
            typed.proxy = trimmed(typed.proxy);
            check_proxy(typed.proxy);
            options.proxy = strip_proxy_scheme(typed.proxy).address;
        }
        if (app.count("--proxy-mode")) {
            if (typed.proxy_mode != "global" && typed.proxy_mode != "resolve_only") {
                throw UsageError{"--proxy-mode 只能是 global 或 resolve_only，收到的是 \"" + typed.proxy_mode + "\""};
            }
            options.proxy_mode = typed.proxy_mode;
        }
        if (app.count("--connections")) options.connections = whole_number_in("-x/--connections", typed.connections, quorlin::kMinConnections,
                                                  quorlin::kMaxConnections);
        if (app.count("--tries")) options.tries = whole_number_in("--tries", typed.tries, 1, 100);
        if (app.count("--jobs")) options.jobs = whole_number_in("-j/--jobs", typed.jobs, quorlin::kMinActiveDownloads,
                                                                      quorlin::kMaxJobs);
        if (app.count("--limit-rate")) {
            const auto rate = parse_rate(trimmed(typed.limit_rate));
            if (!rate) throw UsageError{"--limit-rate 需要 速度[K|M|G] 形式的限速（字节/秒，如 500K、5M），收到的是 \"" + typed.limit_rate + "\""};
            options.limit_rate = *rate;
        }
        if (app.count("--token-file") && trimmed(options.token_file).empty())
            throw UsageError{"--token-file 的文件路径不能为空"};
        // Last: "-x URL" took the address as the count, and saying what is
        // wrong with the count helps more than saying no address was given.
        if (!options.test_connection && !options.verify && options.addresses.empty() && options.input_file.empty() &&
            options.models.empty()) {
            throw UsageError{"请给出至少一个下载地址（用 --help 查看用法）"};
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "quorlin-dl: %s\n", e.message.c_str());
        return exit_status::usage;
    }
    return options;
}
