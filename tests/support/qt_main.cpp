#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "downloader/quorlin_downloader.h"

int main(int argc, char** argv) {
    init_network();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The offscreen platform's own screen is 800 × 800, smaller than the
    // window's design: the window would fit itself to a small screen. The
    // tests run on a desk's screen, as the Xvfb tests do; how the window fits
    // a small one is tested on its own.
    std::string config;
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && std::strcmp(platform, "offscreen") == 0) {
        config = QDir::tempPath().toStdString() + "/quorlin-offscreen-" + std::to_string(::getpid()) + ".json";
        std::ofstream(config) << R"({"screens": [{"name": "desk", "x": 0, "y": 0, "width": 1280, "height": 1024,)"
                                 R"( "logicalDpi": 96, "logicalBaseDpi": 96}]})";
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!config.empty()) std::remove(config.c_str());
    return result;
}
