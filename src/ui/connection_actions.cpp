// The controller's two connection tests. Each runs its probes on a thread
// of its own and posts every log line and message box back, in order.
#include <QLineEdit>
#include <thread>

#include "downloader/quorlin_downloader.h"
#include "config_manager/proxy_address.h"
#include "session/connection_tests.h"
#include "session/proxy_input.h"
#include "ui/desktop_host.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/settings_panel.h"
#include "ui/ui_poster.h"
#include "ui/qt_text.h"

// The options and the target are copied before the thread starts, so the worker reads no members
// of the window while it probes. It uses `ui` only inside the closures it hands to the poster.
void QuorlinDownloaderUI::_test_direct_connection() {
    const TransferOptions options = probe_options_ ? *probe_options_ : TransferOptions{};
    const std::string target = manager_->connection_test_target();
    workers_->spawn([poster = poster_, ui = this, options, target](const std::function<bool()>& keep_going) {
        // Each line is copied into its closure, because the closure may run after the callback's
        // reference is gone.
        const DirectVerdict verdict = run_direct_test(
            options, [&](const std::string& line) { poster->post([ui, line] { ui->_log(q(line)); }); },
            target, keep_going);
        // Posted only once the test has returned, so the verdict box is queued behind the log
        // lines the test posted while it ran.
        poster->post([ui, verdict] {
            if (verdict.ok) {
                ui->host_.information(ui->root, QStringLiteral("连接测试"),
                                      QStringLiteral("直连成功!\n%1").arg(q(verdict.message)));
            } else {
                ui->host_.warning(ui->root, QStringLiteral("连接测试"),
                                  QStringLiteral("直连失败\n%1\n\n建议:\n1. 检查网络连接\n2. 尝试使用镜像地址\n3. 配置SOCKS代理")
                                      .arg(q(verdict.message)));
            }
        });
    });
}

// Checks the entry before any thread is started: a scheme error or an empty address ends in a box
// at once. What passes is probed on a worker, whose verdict then picks one of four boxes.
void QuorlinDownloaderUI::_test_proxy_connection() {
    const ProxyText typed = strip_proxy_scheme(settings->proxy_entry->text().trimmed().toStdString());
    // Tested before the empty check, so a rejected scheme is reported with its own text and not as
    // a missing address.
    if (!typed.error.empty()) {
        host_.warning(root, QStringLiteral("警告"), q(typed.error));
        return;
    }
    const std::string proxy_addr = typed.address;
    if (proxy_addr.empty()) {
        host_.warning(root, QStringLiteral("警告"), QStringLiteral("请先填写代理地址"));
        return;
    }
    const TransferOptions options = probe_options_ ? *probe_options_ : TransferOptions{};
    const std::string target = manager_->connection_test_target();
    workers_->spawn([poster = poster_, ui = this, options, proxy_addr,
                     target](const std::function<bool()>& keep_going) {
        const ProxyVerdict verdict = run_proxy_test(
            proxy_addr, options,
            [&](const std::string& line) { poster->post([ui, line] { ui->_log(q(line)); }); }, target,
            keep_going);
        // The port is judged inside the test, not above, so a malformed one shows up only here.
        // The verdict's other fields are not read in that case.
        if (!verdict.address_ok) {
            poster->post([ui] { ui->host_.warning(ui->root, QStringLiteral("代理测试"), q(proxy_form_message())); });
        } else {
            // The two-argument arg() fills both places in one pass, so a "%2" that happens to
            // stand in the SOCKS message stays plain text. Chained calls would replace it.
            poster->post([ui, verdict] {
                // Without a request through the proxy there is only the SOCKS line.
                const QString lines = verdict.http_message.empty()
                                          ? QStringLiteral("SOCKS: %1").arg(q(verdict.socks_message))
                                          : QStringLiteral("SOCKS: %1\nHTTP: %2").arg(q(verdict.socks_message),
                                                                                   q(verdict.http_message));
                // The order matters: full success first, then a proxy that answered but could not
                // reach the target, then no answer at all. Each box gives different advice, so
                // testing proxy_answered first would turn a success into a warning.
                if (verdict.ok) {
                    ui->host_.information(
                        ui->root, QStringLiteral("代理测试"),
                        QStringLiteral("代理连接成功!\n\n%1").arg(lines));
                } else if (verdict.proxy_answered) {
                    // The proxy runs; what fails lies behind it.
                    ui->host_.warning(ui->root, QStringLiteral("代理测试"),
                                      QStringLiteral("代理服务器有响应，但通过它无法访问目标网站\n\n%1\n\n"
                                                     "请检查:\n1. 代理服务器能否访问外网\n2. 代理的规则是否允许访问该网站")
                                          .arg(lines));
                } else {
                    ui->host_.warning(ui->root, QStringLiteral("代理测试"),
                                      QStringLiteral("代理连接失败\n\n%1\n\n请检查:\n1. 代理服务器是否运行\n2. "
                                                     "代理地址和端口是否正确")
                                          .arg(lines));
                }
            });
        }
    });
}
