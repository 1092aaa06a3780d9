// Downloads one address with the engine's `download` (with CONNECTIONS
// connections when given, else the setting's default) and prints one line:
//   seconds cpu_seconds peak_rss_kib progress_reports bytes digest_check
// where digest_check is "passed", "failed" or "none" (no digest stated).
// Run by bench/run_download_bench.sh, which starts the server and compares
// the figures with the curl command line.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s URL OUTPUT_FOLDER CONNECT_TO CA_FILE [CONNECTIONS]\n", argv[0]);
        return 2;
    }
    init_network();
    const std::string folder = argv[2];
    ConfigManager config((std::filesystem::path(folder) / "bench_config.json").string());
    if (argc == 6) config.set("connections", std::stoi(argv[5]));
    EngineOptions options;
    options.transfer.connect_to.push_back(argv[3]);
    options.transfer.ca_file = argv[4];
    QuorlinDownloader engine(config, options);

    auto task = engine.create_task(argv[1], folder);
    long reports = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = engine.download(*task, [&](DownloadTask&) { ++reports; }, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
    const DigestCheck check = task->digest_check;
    const char* check_word = check == DigestCheck::passed ? "passed" : check == DigestCheck::failed ? "failed" : "none";
    std::printf("%.3f %.3f %ld %ld %lld %s\n", seconds, cpu, usage.ru_maxrss, reports,
                static_cast<long long>(task->downloaded_size.load()), check_word);
    return ok ? 0 : 1;
}
