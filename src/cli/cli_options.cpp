#include "cli/cli_options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>

#include "ui/connection_test.h"

namespace {

// A usage error: its text is the one line the user gets.
struct UsageError {
    std::string message;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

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

void check_proxy(const std::string& proxy) {
    const auto address = parse_proxy_address(proxy);
    const bool port_ok = address && address->port >= 1 && address->port <= 65535;
    if (proxy.find(':') == std::string::npos || !port_ok || trimmed(address->host).empty()) {
        throw UsageError{"--proxy 需要 主机:端口 形式的 SOCKS5 代理地址（端口 1–65535），收到的是 \"" + proxy + "\""};
    }
}

// CLI11 words its own errors in English; the few it can still raise once
// values are taken as text are said again here.
std::string usage_message(const CLI::ParseError& e) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        return "选项 " + what.substr(0, what.find(':')) + " 缺少参数";
    }
    if (dynamic_cast<const CLI::ConversionError*>(&e)) return "开关选项不接受参数: " + what;
    return "命令行参数有误: " + what;
}

}  // namespace

std::variant<CliOptions, int> parse_cli_options(int argc, char** argv) {
    CliOptions options;
    std::string connections, jobs = "1";
    bool mirror = false, no_mirror = false;
    std::string proxy, proxy_mode;

    CLI::App app("从 Quorlin 模型库下载文件的命令行程序。设置、下载历史和事件日志与窗口版共用当前目录中的\n"
                 "quorlin_downloader_config.json 和 quorlin_downloader.log。",
                 "quorlin-dl");
    app.get_formatter()->label("Usage", "用法");
    app.get_formatter()->label("OPTIONS", "选项");
    app.get_formatter()->label("Positionals", "参数");
    app.get_formatter()->column_width(30);
    app.option_defaults()->group("选项");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.allow_extras();
    app.set_help_flag("-h,--help", "显示本帮助并退出");
    app.set_version_flag("--version", "quorlin-dl " QUORLIN_VERSION, "显示版本并退出");
    app.footer("退出状态: 0 全部完成；1 有文件失败；2 用法错误；130 被 Ctrl+C 中断（再次运行同一命令即可继续）。\n"
               "--mirror/--no-mirror、--proxy、--proxy-mode、-c 只对本次运行有效，不写入设置文件。");

    app.add_option("ADDRESS", options.addresses, "要下载的文件地址（模型库页面地址或下载地址），可给多个")
        ->type_name("")
        ->group("参数");
    app.add_option("-o,--output", options.output_dir, "下载目录（默认: 设置中的 download_path）")->type_name("DIR");
    app.add_option("-n,--name", options.name, "保存的文件名（只能与一个地址同用）")->type_name("NAME");
    app.add_flag("--mirror", mirror, "本次使用镜像地址");
    app.add_flag("--no-mirror", no_mirror, "本次不使用镜像地址");
    app.add_option("--proxy", proxy, "本次经此 SOCKS5 代理下载")->type_name("HOST:PORT");
    app.add_option("--proxy-mode", proxy_mode, "代理方式: global 全部经代理；resolve_only 只经代理解析下载地址")
        ->type_name("global|resolve_only");
    app.add_option("-c,--connections", connections, "每个文件的连接数（1–16）")->type_name("N");
    app.add_option("-j,--jobs", jobs, "同时下载的文件数（默认 1）")->type_name("N");
    app.add_option("-i,--input-file", options.input_file,
                   "从文件读取下载地址（- 为标准输入）：每行一个地址，# 开头为注释；地址下缩进的行可写 "
                   "out=名称、dir=目录、sha256=校验值")
        ->type_name("FILE");
    app.add_flag("--model-folders", options.model_folders, "模型库的文件保存到 目录/组织/模型/文件路径（保留子文件夹）");
        app.add_flag("--test-connection", options.test_connection, "测试直连和代理连接并显示结果");
    app.add_flag("-q,--quiet", options.quiet, "不显示进度，只显示错误和最后一行结果");
#ifdef QUORLIN_TEST_HOOKS
    // Lets the test suite send the hub's host names to its loopback server and
    // trust that server's certificate. Kept as options rather than environment
    // variables so nothing inherited can silently reroute a user's downloads:
    // each run that uses them names them on its own command line. Left out of
    // the help text, and compiled only into builds that include the tests.
    app.add_option("--test-connect-to", options.test_connect_to)->group("");
    app.add_option("--test-ca-file", options.test_ca_file)->group("");
#endif

    try {
        try {
            app.parse(argc, argv);
        } catch (const CLI::Success& e) {
            return app.exit(e);
        } catch (const CLI::ParseError& e) {
            throw UsageError{usage_message(e)};
        }
        for (const std::string& extra : app.remaining()) {
            if (extra.size() > 1 && extra[0] == '-') throw UsageError{"未知选项: " + extra};
            throw UsageError{"多余的参数: " + extra};
        }
        for (auto& address : options.addresses) {
            address = trimmed(address);
            if (address.empty()) throw UsageError{"下载地址不能为空"};
        }
        if (app.count("--input-file") && trimmed(options.input_file).empty()) {
            throw UsageError{"-i/--input-file 需要一个文件（- 为标准输入）"};
        }
        if (options.test_connection && !options.input_file.empty()) {
            throw UsageError{"--test-connection 只测试连接，不能同时给出 -i"};
        }
        if (!options.name.empty() && !options.input_file.empty()) {
            throw UsageError{"-n/--name 不能与 -i 同用（列表中用 out= 指定文件名）"};
        }
                if (options.test_connection && !options.addresses.empty()) {
            throw UsageError{"--test-connection 只测试连接，不能同时给出下载地址"};
        }
        if (!options.test_connection && options.addresses.empty() && options.input_file.empty()) {
            throw UsageError{"请给出至少一个下载地址（用 --help 查看用法）"};
        }
        if (!options.name.empty() && options.addresses.size() > 1) {
            throw UsageError{"-n/--name 只能与一个地址同用，这里有 " + std::to_string(options.addresses.size()) + " 个"};
        }
        if (app.count("--name") && trimmed(options.name).empty()) throw UsageError{"-n/--name 的文件名不能为空"};
        options.name = trimmed(options.name);
        if (app.count("--output") && trimmed(options.output_dir).empty()) throw UsageError{"-o/--output 的目录不能为空"};
        if (mirror && no_mirror) throw UsageError{"--mirror 和 --no-mirror 不能同时使用"};
        if (mirror || no_mirror) options.use_mirror = mirror;
        if (app.count("--proxy")) {
            proxy = trimmed(proxy);
            check_proxy(proxy);
            options.proxy = proxy;
        }
        if (app.count("--proxy-mode")) {
            if (proxy_mode != "global" && proxy_mode != "resolve_only") {
                throw UsageError{"--proxy-mode 只能是 global 或 resolve_only，收到的是 \"" + proxy_mode + "\""};
            }
            options.proxy_mode = proxy_mode;
        }
        if (app.count("--connections")) options.connections = whole_number_in("-c/--connections", connections, 1, 16);
        options.jobs = whole_number_in("-j/--jobs", jobs, 1, 64);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "quorlin-dl: %s\n", e.message.c_str());
        return 2;
    }
    return options;
}
