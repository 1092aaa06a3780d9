// quorlin-dl: the downloader without a window, for machines without a
// display. Same engine, settings file and event log as the window.
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "cli/cli_options.h"
#include "cli/connection_tests_command.h"
#include "cli/download_runner.h"
#include "cli/env_proxy.h"
#include "cli/exit_status.h"
#include "cli/event_log.h"
#include "cli/interrupt_watcher.h"
#include "cli/progress_printer.h"
#include "cli/token_source.h"
#include "common/console.h"
#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "session/connection_tests.h"

namespace {

// This run's choices: the engine lays them over the stored settings, and
// they never reach the settings file.
RunChoices run_choices(const CliOptions& options, const std::optional<std::string>& token) {
    RunChoices chosen;
    chosen.access_token = token;
    chosen.use_mirror = options.use_mirror;
    chosen.socks_proxy = options.proxy;
    chosen.proxy_mode = options.proxy_mode;
    chosen.connections = options.connections;
    if (options.tries) chosen.max_retries = *options.tries;
    return chosen;
}

// As curl users expect: with no proxy in the settings or the options, a
// SOCKS5 proxy from all_proxy/ALL_PROXY carries this run.
void apply_environment_proxy(RunChoices& chosen, const ConfigManager& config, ProgressPrinter& printer) {
    if (chosen.socks_proxy || (config.get_use_proxy() && !config.get_socks_proxy().empty())) return;
    const EnvProxy found = proxy_from_environment([](const char* name) { return std::getenv(name); });
    if (!found.ignored.empty()) printer.error("quorlin-dl: " + found.ignored);
    if (found.address) chosen.socks_proxy = *found.address;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_cli_options(argc, argv);
    if (const int* code = std::get_if<int>(&parsed)) return *code;
    const CliOptions& options = std::get<CliOptions>(parsed);
    std::optional<std::string> token;
    try {
        token = token_for_run(options.token_file);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "quorlin-dl: %s\n", e.what());
        return exit_status::usage;
    }

    init_network();
    // --json: standard output carries the records alone.
    ProgressPrinter printer(options.test_connection ? ProgressPrinter::Mode::plain
                                                    : ProgressPrinter::mode_for_stdout(options.quiet || options.json));
    // The engine's and the stores' own lines scroll above the progress lines.
    quorlin::set_line_sink([&printer](std::string_view line) { printer.note(std::string(line)); });

    ConfigManager config;
    if (config.was_unreadable()) {
        // Its folder, proxy and token would all be replaced by defaults: a
        // download then goes elsewhere, and maybe not through the proxy.
        std::error_code ignored;
        printer.error("quorlin-dl: 设置文件 " + std::filesystem::absolute(config.config_file(), ignored).string() +
                      " 无法读取（不是有效的设置），没有下载任何文件；请修复或删除它后重试");
        quorlin::set_line_sink({});
        return exit_status::usage;
    }
    // One write for a burst of changes: a list's files end many at a time.
    config.write_behind(kSettingsGather);
    EngineOptions engine_options;
    engine_options.choices = run_choices(options, token);
    apply_environment_proxy(engine_options.choices, config, printer);
    engine_options.transfer.connect_to = options.test_connect_to;
    engine_options.transfer.ca_file = options.test_ca_file;
    QuorlinDownloader engine(config, engine_options);
    // Bytes/s for this run only; the setting stays as stored.
    if (options.limit_rate > 0) engine.set_speed_limit(options.limit_rate);
    EventLog events;

    int code = 0;
    if (options.test_connection) {
        // A run that would download from the mirror (--mirror, or the
        // setting) tests the mirror host.
        const std::string target = connection_test_target(engine);
        ConnectionTestsCommand check(events, printer, engine_options.transfer, target);
        code = check.run(engine.proxy_choice().address);
    } else {
        const ProxyChoice proxy = engine.proxy_choice();
        if (options.proxy_mode && (!proxy.use || proxy.address.empty())) {
            printer.error("quorlin-dl: 没有使用代理，--proxy-mode 不起作用（可用 --proxy 主机:端口 指定代理）");
        }
        DownloadRunner runner(config, engine, events, printer, engine_options.transfer);
        InterruptWatcher watcher([&runner](int signal) { runner.interrupt(signal); });
        code = runner.run(options);
    }
    quorlin::set_line_sink({});
    return code;
}
