// The controller's two connection tests. Each runs its probes on a thread
// of its own and posts every log line and message box back, in order.
#include <QLineEdit>
#include <thread>

#include "downloader/http/http_session.h"
#include "downloader/probes.h"
#include "downloader/quorlin_downloader.h"
#include "config_manager/proxy_address.h"
#include "ui/connection_test.h"
#include "ui/desktop_host.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/settings_panel.h"
#include "ui/ui_poster.h"
#include "ui/qt_text.h"

void QuorlinDownloaderUI::_test_direct_connection() {
    _log(QStringLiteral("正在测试直连连接..."));
    const TransferOptions options = probe_options_ ? *probe_options_ : TransferOptions{};
    workers_->started("");
    std::thread([poster = poster_, workers = workers_, ui = this, options] {
        const auto [ok, message] = test_connection(hub_home_url(), 10, {}, options);
        poster->post([ui, message] { ui->_log(QStringLiteral("直连测试: %1").arg(q(message))); });
        poster->post([ui, ok, message] {
            if (ok) {
                ui->host_.information(ui->root, QStringLiteral("连接测试"),
                                      QStringLiteral("直连成功!\n%1").arg(q(message)));
            } else {
                ui->host_.warning(ui->root, QStringLiteral("连接测试"),
                                  QStringLiteral("直连失败\n%1\n\n建议:\n1. 检查网络连接\n2. 尝试使用镜像地址\n3. 配置SOCKS代理")
                                      .arg(q(message)));
            }
        });
        workers->finished("");
    }).detach();
}

void QuorlinDownloaderUI::_test_proxy_connection() {
    const ProxyText typed = strip_proxy_scheme(settings->proxy_entry->text().trimmed().toStdString());
    if (!typed.error.empty()) {
        host_.warning(root, QStringLiteral("警告"), q(typed.error));
        return;
    }
    const std::string proxy_addr = typed.address;
    if (proxy_addr.empty()) {
        host_.warning(root, QStringLiteral("警告"), QStringLiteral("请先填写代理地址"));
        return;
    }
    // A password typed into the address never reaches a log line or stdout.
    auto shown = [proxy_addr](const std::string& text) { return q(redact_proxy_credentials(text, proxy_addr)); };
    _log(QStringLiteral("正在测试代理连接: %1").arg(shown(proxy_addr)));
    const TransferOptions options = probe_options_ ? *probe_options_ : TransferOptions{};
    workers_->started("");
    std::thread([poster = poster_, workers = workers_, ui = this, options, proxy_addr, shown] {
        const auto address = parse_proxy_address(proxy_addr);
        if (!address) {
            poster->post([ui] {
                ui->_log(QStringLiteral("代理地址格式错误"));
                ui->host_.warning(ui->root, QStringLiteral("代理测试"), q(proxy_form_message()));
            });
            workers->finished("");
            return;
        }
        bool proxy_answered = false;
        const auto [socks_ok, socks_message] = test_socks_proxy(address->host, address->port, options, &proxy_answered);
        poster->post([ui, text = shown(socks_message)] { ui->_log(QStringLiteral("SOCKS测试: %1").arg(text)); });
        // socks5, not socks5h: this probe resolves the hub's name itself.
        const std::string proxy_url = "socks5://" + proxy_addr;
        const auto [http_ok, http_message] =
            test_connection(hub_home_url(), 10, {{"http", proxy_url}, {"https", proxy_url}}, options);
        poster->post([ui, text = shown(http_message)] { ui->_log(QStringLiteral("代理连接测试: %1").arg(text)); });
        const QString socks_text = shown(socks_message);
        const QString http_text = shown(http_message);
        const bool ok = socks_ok && http_ok;
        poster->post([ui, ok, proxy_answered, socks_text, http_text] {
            if (ok) {
                ui->host_.information(ui->root, QStringLiteral("代理测试"),
                                      QStringLiteral("代理连接成功!\n\nSOCKS: %1\nHTTP: %2").arg(socks_text, http_text));
            } else if (proxy_answered) {
                // The proxy runs; what fails lies behind it.
                ui->host_.warning(ui->root, QStringLiteral("代理测试"),
                                  QStringLiteral("代理服务器有响应，但通过它无法访问目标网站\n\nSOCKS: %1\nHTTP: %2\n\n"
                                                 "请检查:\n1. 代理服务器能否访问外网\n2. 代理的规则是否允许访问该网站")
                                      .arg(socks_text, http_text));
            } else {
                ui->host_.warning(ui->root, QStringLiteral("代理测试"),
                                  QStringLiteral("代理连接失败\n\nSOCKS: %1\nHTTP: %2\n\n请检查:\n1. 代理服务器是否运行\n2. "
                                                 "代理地址和端口是否正确")
                                      .arg(socks_text, http_text));
            }
        });
        workers->finished("");
    }).detach();
}
