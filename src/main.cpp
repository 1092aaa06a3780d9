#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "common/thread_priority.h"
#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "log_manager/log_manager.h"
#include "session/window_claim.h"
#include "ui/desktop_host.h"
#include "ui/qt_translation.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"

namespace {

// Without a display Qt aborts with a message about platform plugins that
// tells a user on an SSH session nothing; say what is wrong and what to use.
bool has_display() {
#if defined(_WIN32) || defined(__APPLE__)
    return true;
#else
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (const char* value = std::getenv(name); value && *value) return true;
    }
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything else, so it needs no display and writes no
    // settings file into the current folder.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quorlin_downloader %s\n", QUORLIN_VERSION);
        return 0;
    }
    if (!has_display()) {
        std::fputs("没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置），无法打开窗口；请改用命令行版 quorlin-dl（quorlin-dl --help 查看用法）\n",
                   stderr);
        return 1;
    }
    quorlin::keep_thread_heaps_apart();
    init_network();
    ConfigManager config;
    // Off the UI thread, and one write for a burst of changes.
    config.write_behind(kSettingsGather);
    QuorlinDownloader downloader(config);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorlin_downloader"));
    QApplication::setApplicationVersion(QStringLiteral(QUORLIN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("co.quorlin.Downloader"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("co.quorlin.Downloader"),
                                                 QIcon(QStringLiteral(":/icons/co.quorlin.Downloader.svg"))));
    if (!install_qt_translation(app)) {
        quorlin::print_line("未找到 Qt 中文翻译 (qtbase_zh_CN)，对话框按钮将显示英文");
    }
    // A second window on the same settings would keep a second list of the
    // same downloads; the first one stays the only one.
    const auto claim = claim_settings_folder(config.config_file());
    if (!claim) {
        const QString text = QStringLiteral("另一个 Quorlin 下载器窗口正在使用这个文件夹中的设置和下载记录:\n%1\n请切换到那个窗口。")
                                 .arg(QString::fromStdString(settings_folder(config.config_file())));
        std::fputs((text.toStdString() + "\n").c_str(), stderr);
        QMessageBox::warning(nullptr, QStringLiteral("已在运行"), text);
        return 1;
    }
    RootWindow root;
    QtDesktopHost host;
    int code = 0;
    {
        QuorlinDownloaderUI ui(&root, config, downloader, host);
        root.show();
        code = QApplication::exec();
        // Closing paused and settled the downloads; what still runs is
        // stopped and joined when the window's owner of downloads goes.
    }
    return code;
}
