// What one event-log line costs the thread that logs it, with a week's worth
// of entries already in the log. Run by hand:
//   ./build/default/bench/log_bench [entries] [lines]
// Prints the median, p99 and largest time of one add_log, and for comparison
// what a whole-file rewrite of that log costs (what every line used to cost
// the UI thread).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/timestamp.h"
#include "log_manager/log_manager.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in the order they were
// measured. The index is p times the size, truncated and capped at the last element: 1000 samples
// at 0.99 give index 990, and 5 samples at 0.5 give index 2, the middle one.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int lines = argc > 2 ? std::atoi(argv[2]) : 1000;

    std::string pattern = (fs::temp_directory_path() / "quorlin-log-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so pattern names the real folder only after
    // this call. The paths below must be built from it afterwards.
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    const std::string path = (dir / "quorlin_downloader.log").string();

    nlohmann::ordered_json log = nlohmann::ordered_json::array();
    const std::string now = quorlin::now_timestamp();
    for (int i = 0; i < entries; ++i) {
        log.push_back({{"timestamp", now},
                       {"message", "下载中: model-" + std::to_string(i) + ".safetensors 已完成 42%"},
                       {"category", "info"}});
    }
    // Kept for its size, which is printed later as the log's size before the timed lines are
    // added.
    const std::string text = log.dump(2);
    quorlin::write_file_atomically(path, text);

    std::vector<double> rewrites;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        // The dump is an argument of the timed call, so each sample covers serialising the whole
        // log as well as writing it.
        quorlin::write_file_atomically(path, log.dump(2));
        rewrites.push_back(ms_since(start));
    }
    const double rewrite_ms = percentile(rewrites, 0.5);
    auto start = Clock::now();

    std::vector<double> costs;
    costs.reserve(static_cast<size_t>(lines));
    double flush_ms = 0;
    {
        start = Clock::now();
        // Scoped to this block so that the manager is destroyed before remove_all deletes the
        // folder holding its log.
        LogManager manager(path);
        const double open_ms = ms_since(start);
        for (int i = 0; i < lines; ++i) {
            start = Clock::now();
            // Building the message falls inside the timed span too. The counter makes each message
            // different from the one before.
            manager.add_log("设置已自动保存: use_mirror " + std::to_string(i));
            costs.push_back(ms_since(start));
        }
        start = Clock::now();
        manager.flush();
        flush_ms = ms_since(start);
        std::printf("log of %d entries (%.1f MiB), %d lines\n", entries, static_cast<double>(text.size()) / 1048576.0,
                    lines);
        std::printf("start (load, prune, first write): %.1f ms\n", open_ms);
    }
    std::printf("add_log on the calling thread: median %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile(costs, 0.5),
                percentile(costs, 0.99), *std::max_element(costs.begin(), costs.end()));
    std::printf("flush after the last line: %.1f ms\n", flush_ms);
    std::printf("one whole-file dump and rewrite, median of 5 (the former cost of every line): %.1f ms\n", rewrite_ms);

    std::error_code ec;
    // With an error_code, a failed clean-up does not throw, and the run still exits with 0.
    fs::remove_all(dir, ec);
    return 0;
}
