// The engine against aria2c on a loopback server that caps every connection
// and misbehaves on one range: the third request for a range that does not
// start at byte 0 drips (1 byte a second after its headers), goes silent
// after its headers, or never answers at all. The same server without a
// fault is the baseline. Contenders alternate within each round; figures are
// medians. Plain HTTP, so both contenders reach the server the same way.
//   range_fault_bench [runs=5] [case ...]
// Cases: none drips silent never (128 MiB, 3 MiB/s a connection, 8
// connections) and wide256, wide1g (10 MiB/s a connection, 16 connections,
// aria2c -x16 -s16 -k1M). Without case names, all but wide1g.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace quorlin::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kGiveUp = 120s;  // a contender still running then is recorded as this long

struct Case {
    std::string name;
    size_t size;
    std::int64_t rate;  // bytes/s a connection
    int connections;
    std::string fault;  // "", "drips", "silent", "never"
};

std::int64_t range_start(const Request& r) {
    const std::string range = r.header("range");
    if (range.rfind("bytes=", 0) != 0) return 0;
    return std::atoll(range.c_str() + 6);
}

void serve(TestServer& server, const Case& c, std::shared_ptr<const std::string> content,
           std::shared_ptr<std::atomic<int>> ranged) {
    server.on("/file.bin", [c, content, ranged](const Request& r) {
        Reply reply = file_reply(r, content);
        // The cap: a piece every 4 ms, as large as the rate allows.
        reply.piece = static_cast<size_t>(c.rate / 250);
        reply.piece_delay = 4ms;
        if (range_start(r) > 0 && ++*ranged == 3) {
            if (c.fault == "drips") {
                reply.piece = 1;
                reply.piece_delay = 1s;
            } else if (c.fault == "silent") {
                reply.stall_after = 0;
                reply.stall = 10min;
            } else if (c.fault == "never") {
                reply.header_delay = 10min;
            }
        }
        return reply;
    });
}

bool same_as(const std::string& path, const std::string& content) {
    std::ifstream in(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return got == content;
}

double run_engine(const Case& c, const std::string& url, const std::string& content) {
    TempDir dir;
    ConfigManager config(dir.file("config.json"));
    config.set("connections", c.connections);
    QuorlinDownloader engine(config);
    auto task = engine.create_task(url, dir.path().string());
    const auto start = Clock::now();
    auto done = std::async(std::launch::async, [&] { return engine.download(*task); });
    if (done.wait_for(kGiveUp) != std::future_status::ready) task->stop();
    const bool ok = done.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) return std::chrono::duration<double>(kGiveUp).count();
    if (!same_as(task->filepath, content)) {
        std::fprintf(stderr, "engine: %s differs from the source\n", c.name.c_str());
        std::exit(1);
    }
    return seconds;
}

double run_aria2(const Case& c, const std::string& url, const std::string& content) {
    TempDir dir;
    const std::string n = std::to_string(c.connections);
    const std::string command = "timeout " + std::to_string(kGiveUp.count()) + " aria2c -q -x" + n + " -s" + n +
                                " -k1M --allow-overwrite=true --auto-file-renaming=false -d '" +
                                dir.path().string() + "' -o out.bin '" + url + "'";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0) return std::chrono::duration<double>(kGiveUp).count();
    if (!same_as(dir.file("out.bin"), content)) {
        std::fprintf(stderr, "aria2c: %s differs from the source\n", c.name.c_str());
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    init_network();
    const std::int64_t mib = 1 << 20;
    const std::vector<Case> all = {
        {"none", 128 * mib, 3 * mib, 8, ""},
        {"drips", 128 * mib, 3 * mib, 8, "drips"},
        {"silent", 128 * mib, 3 * mib, 8, "silent"},
        {"never", 128 * mib, 3 * mib, 8, "never"},
        {"wide256", 256 * mib, 10 * mib, 16, ""},
        {"wide1g", 1024 * mib, 10 * mib, 16, ""},
    };
    std::vector<Case> cases;
    for (const Case& c : all) {
        bool wanted = argc <= 2 ? c.name != "wide1g" : false;
        for (int i = 2; i < argc; ++i) wanted = wanted || c.name == argv[i];
        if (wanted) cases.push_back(c);
    }

    std::map<std::string, std::shared_ptr<const std::string>> contents;
    std::map<std::string, std::vector<double>> engine_times, aria2_times;
    for (int round = 1; round <= runs; ++round) {
        for (const Case& c : cases) {
            const std::string key = std::to_string(c.size);
            if (!contents.count(key)) contents[key] = std::make_shared<const std::string>(make_content(c.size));
            const auto& content = contents[key];
            for (int contender = 0; contender < 2; ++contender) {
                // Who goes first alternates from round to round.
                const bool engine_turn = (contender + round) % 2 == 0;
                TestServer server(false);
                serve(server, c, content, std::make_shared<std::atomic<int>>(0));
                const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
                if (engine_turn) engine_times[c.name].push_back(run_engine(c, url, *content));
                else aria2_times[c.name].push_back(run_aria2(c, url, *content));
                server.stop();
            }
            std::fprintf(stderr, "round %d %s: engine %.2f s, aria2c %.2f s\n", round, c.name.c_str(),
                         engine_times[c.name].back(), aria2_times[c.name].back());
        }
    }

    std::printf("case      size MiB  cap MiB/s  conns  engine s  aria2c s  engine/aria2c  engine/no-fault\n");
    const double base = engine_times.count("none") ? median(engine_times["none"]) : 0;
    for (const Case& c : cases) {
        const double e = median(engine_times[c.name]);
        const double a = median(aria2_times[c.name]);
        std::printf("%-8s  %8zu  %9lld  %5d  %8.2f  %8.2f  %13.2f", c.name.c_str(), c.size / mib,
                    static_cast<long long>(c.rate / mib), c.connections, e, a, e / a);
        if (base > 0 && c.connections == 8) std::printf("  %15.2f", e / base);
        std::printf("\n");
    }
    std::printf("medians of %d runs; %lld s means the contender had not finished then\n", runs,
                static_cast<long long>(kGiveUp.count()));
    return 0;
}
