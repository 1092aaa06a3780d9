// Hashes one file the way the history panel's "计算 SHA-256" does and prints
//   seconds bytes hex
// Run by bench/run_download_bench.sh on the file it has just served.
#include <chrono>
#include <cstdio>
#include <exception>

#include "downloader/transfer/sha256.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    try {
        Sha256 hash;
        const auto start = std::chrono::steady_clock::now();
        hash.update_from_file(argv[1]);
        const std::string hex = hash.hex();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.3f %lld %s\n", seconds, static_cast<long long>(hash.size()), hex.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
