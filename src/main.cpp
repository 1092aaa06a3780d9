#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "log_manager/log_manager.h"
#include "ui/desktop_host.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"

int main(int argc, char** argv) {
    init_network();
    ConfigManager config;
    QuorlinDownloader downloader(config);
    QApplication app(argc, argv);
    RootWindow root;
    QtDesktopHost host;
    int code = 0;
    {
        QuorlinDownloaderUI ui(&root, config, downloader, host);
        root.show();
        code = QApplication::exec();
        if (ui.workers()->running() > 0) {
            // Workers paused at the gate, sleeping in back-off or waiting for
            // data end with the process, as daemon threads do: destroying the
            // store and the engine under them would be the real danger. The
            // store's lock makes sure no settings save is cut in half.
            std::fflush(stdout);
            ui.log_manager->flush();
            auto guard = config.lock();
            std::_Exit(code);
        }
    }
    return code;
}
