/*
 * Runs the direct test and, if a proxy address is given, the proxy test, and turns their verdicts
 * into one exit status. The probing is done by the session functions, which hand each progress
 * line back through a callback to log(), and so to the event log and the screen. The verdict texts
 * are printed here and stay out of the event log.
 */
#include "cli/connection_tests_command.h"

#include "config_manager/proxy_address.h"

#include "cli/event_log.h"
#include "cli/exit_status.h"
#include "cli/progress_printer.h"
#include "session/connection_tests.h"

ConnectionTestsCommand::ConnectionTestsCommand(EventLog& events, ProgressPrinter& printer, TransferOptions options,
                                 std::string target_url)
    : events_(events), printer_(printer), options_(std::move(options)), target_url_(std::move(target_url)) {}

int ConnectionTestsCommand::run(const std::string& proxy_address) {
    const int direct = test_direct() ? exit_status::success : exit_status::network;
    if (proxy_address.empty()) {
        printer_.result("未设置代理，跳过代理测试（可用 --proxy 主机:端口 指定）");
        return direct;
    }
    // A failed direct test does not skip the proxy test; its status is kept and merged with the
    // proxy's.
    return worst_exit_status(direct, test_proxy(proxy_address));
}

void ConnectionTestsCommand::log(const std::string& message) {
    events_.add(message);
    printer_.result(message);
}

bool ConnectionTestsCommand::test_direct() {
    const DirectVerdict verdict = run_direct_test(options_, [this](const std::string& line) { log(line); }, target_url_);
    printer_.result(verdict.ok ? "直连成功"
                               : "直连失败。建议: 检查网络连接；尝试使用镜像地址 (--mirror)；配置SOCKS代理 (--proxy)");
    return verdict.ok;
}

int ConnectionTestsCommand::test_proxy(const std::string& typed_address) {
    // A stored address that cannot be read was never tried on the network.
    const ProxyText typed = strip_proxy_scheme(typed_address);
    if (!typed.error.empty()) {
        log(typed.error);
        return exit_status::generic;
    }
    const ProxyVerdict verdict =
        run_proxy_test(typed.address, options_, [this](const std::string& line) { log(line); }, target_url_);
    // Leaves before the verdict is printed, since its advice about a proxy that may not be running
    // fits only an address that could be used.
    if (!verdict.address_ok) return exit_status::generic;
    printer_.result(verdict.ok ? "代理连接成功" : "代理连接失败。请检查: 代理服务器是否运行；代理地址和端口是否正确");
    return verdict.ok ? exit_status::success : exit_status::network;
}
