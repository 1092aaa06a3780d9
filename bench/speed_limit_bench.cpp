// How closely the overall speed limit holds: 1 to 3 downloads at once, each
// over 1, 4 or 16 connections, from the local test server, together fetching
// `seconds` worth of the limit. Prints the rate achieved against the limit:
// over the whole run (connection set-up and the final check included), and,
// with "steady", while the downloads run: the same downloads once more with
// twice the bytes, the extra bytes over the extra time, so set-up and end
// cancel out.
//   speed_limit_bench [limit MiB/s, default 4] [seconds, default 20] [steady|whole]
//                     [downloads, default 1 to 3] [connections, default 1, 4 and 16]
// The rate is of bytes that reached the files: a window in the middle of a
// download would miss the pieces that wait in memory ahead of a file's end
// (up to 32 MiB a download), which is why "steady" differences whole runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace quorlin::test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const double limit_mib = argc > 1 ? std::atof(argv[1]) : 4.0;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    const auto limit = static_cast<std::int64_t>(limit_mib * (1 << 20));
    const auto total = static_cast<std::int64_t>(static_cast<double>(limit) * seconds);
    init_network();

    TestServer server;
    auto content = std::make_shared<const std::string>(make_content(static_cast<size_t>(2 * total)));

    const bool steady = argc > 3 && std::string(argv[3]) == "steady";
    // Bytes fetched and seconds taken by `downloads` downloads of `total` bytes together.
    auto measure = [&](int downloads, int connections, std::int64_t total) {
        TempDir dir;
        ConfigManager config(dir.file("config.json"));
        config.set("connections", connections);
        EngineOptions options;
        options.transfer = server.transfer_options();
        QuorlinDownloader engine(config, options);
        engine.set_speed_limit(limit);
        // Each download takes its share of the whole.
        const std::int64_t share = total / downloads;
        auto part = std::make_shared<const std::string>(content->substr(0, static_cast<size_t>(share)));
        std::vector<std::shared_ptr<DownloadTask>> tasks;
        for (int d = 0; d < downloads; ++d) {
            const std::string path = "/org/m/resolve/main/p" + std::to_string(d) + ".bin";
            server.on(path, [part](const Request& r) { return file_reply(r, part); });
            tasks.push_back(engine.create_task(std::string("https://") + HUB_HOST + path, dir.path().string()));
        }
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (auto& task : tasks) workers.emplace_back([&engine, task] { engine.download(*task); });
        for (auto& w : workers) w.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::int64_t bytes = 0;
        for (auto& task : tasks) bytes += task->downloaded_size;
        return std::pair<double, double>(static_cast<double>(bytes), elapsed);
    };

    std::printf("limit %.2f MiB/s, %.0f s of it in all%s\n", limit_mib, seconds, steady ? ", steady state" : "");
    std::printf("downloads  connections  elapsed s  MiB/s   off by\n");
    double worst = 0;
    std::vector<int> download_counts = {1, 2, 3};
    std::vector<int> connection_counts = {1, 4, 16};
    if (argc > 4) download_counts = {std::atoi(argv[4])};
    if (argc > 5) connection_counts = {std::atoi(argv[5])};
    for (int downloads : download_counts) {
        for (int connections : connection_counts) {
            auto [bytes, elapsed] = measure(downloads, connections, total);
            if (steady) {
                const auto [bytes2, elapsed2] = measure(downloads, connections, 2 * total);
                bytes = bytes2 - bytes;
                elapsed = elapsed2 - elapsed;
            }
            const double rate = bytes / elapsed;
            const double off = (rate - static_cast<double>(limit)) / static_cast<double>(limit) * 100.0;
            worst = std::max(worst, std::abs(off));
            std::printf("%9d  %11d  %9.2f  %5.2f  %+6.2f %%\n", downloads, connections, elapsed, rate / (1 << 20), off);
            std::fflush(stdout);
        }
    }
    std::printf("worst: %.2f %%\n", worst);
    return 0;
}
