/*
 * Runs the Qt tests without a display: the offscreen platform must be set before QApplication is
 * built, and a value already in the environment is kept.
 */
#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

#include "downloader/quorlin_downloader.h"

int main(int argc, char** argv) {
    init_network();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
