/*
 * Runs the linked tests after init_network, which has to precede them.
 */
#include <gtest/gtest.h>

#include "downloader/quorlin_downloader.h"

int main(int argc, char** argv) {
    init_network();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
