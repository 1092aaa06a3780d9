// 20 downloads through the window on the offscreen platform, from the local
// test server, as many at once as the queue allows. Reports how long a
// closure posted to the UI thread waits before it runs (a probe thread posts one every 5 ms while the downloads
// run, into the same queue as the workers' closures), the UI thread's own CPU time and the peak RSS.
//   ui_bench [downloads] [MiB each] [MiB/s per connection, 0 = as fast as loopback goes] [connections]
//            [downloads at once] [server nice steps] [rows in the list]
// Without `connections` or `downloads at once` (0) the settings' defaults are used;
// "ui_bench 50 8 2 0 3" is 50 queued downloads, 3 at a time. The test server
// runs in this process; `server nice steps` (0 by default) lowers its threads,
// as a server on another machine would take none of this CPU. `rows in the
// list` (0 by default) restores that many paused downloads at start, so the
// downloads run beside a long list ("ui_bench 20 32 2 8 0 0 1000"); the
// window's cost while it then sits idle is reported too.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <vector>

#include "common/thread_priority.h"
#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "ui/download_item_frame.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/desktop_host.h"

using namespace quorlin::test;
using Clock = std::chrono::steady_clock;

namespace {

class SilentHost : public QtDesktopHost {
public:
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString& title, const QString& text) override {
        std::fprintf(stderr, "warning: %s %s\n", qPrintable(title), qPrintable(text));
    }
    void error(QWidget*, const QString& title, const QString& text) override {
        std::fprintf(stderr, "error: %s %s\n", qPrintable(title), qPrintable(text));
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int downloads = argc > 1 ? std::atoi(argv[1]) : 20;
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
    const double rate = argc > 3 ? std::atof(argv[3]) : 2.0;
    const int connections = argc > 4 ? std::atoi(argv[4]) : 0;
    const int at_once = argc > 5 ? std::atoi(argv[5]) : 0;
    const int server_nice = argc > 6 ? std::atoi(argv[6]) : 0;
    const int extra_rows = argc > 7 ? std::atoi(argv[7]) : 0;
    // As the window's program does.
    quorlin::keep_thread_heaps_apart();
    init_network();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);

    TempDir dir;
    std::filesystem::current_path(dir.path());
    // Threads inherit the nice value of the thread that starts them: the
    // server's are started from a thread lowered first.
    std::unique_ptr<TestServer> server_owner;
    std::thread([&] {
        if (server_nice > 0) quorlin::lower_this_thread_priority(server_nice);
        server_owner = std::make_unique<TestServer>();
    }).join();
    TestServer& server = *server_owner;
    const auto content = std::make_shared<const std::string>(mib * 1024 * 1024, 'q');
    for (int i = 0; i < downloads; ++i) {
        server.on("/o/m/resolve/main/file" + std::to_string(i) + ".bin",
                  [content, rate](const Request& r) {
                      Reply reply = file_reply(r, content);
                      if (rate > 0) {
                          reply.piece = 16384;
                          reply.piece_delay = std::chrono::milliseconds(static_cast<int>(1000 * 16384 / (rate * 1048576)));
                      }
                      return reply;
                  });
    }

    if (extra_rows > 0) {
        // Downloads that were waiting their turn when the window last
        // closed: they come back as paused rows, with no file yet.
        nlohmann::ordered_json unfinished = nlohmann::ordered_json::array();
        for (int i = 0; i < extra_rows; ++i) {
            const std::string name = "waiting" + std::to_string(i) + ".bin";
            unfinished.push_back({{"url", std::string("https://") + HUB_HOST + "/o/m/resolve/main/" + name},
                                  {"filename", name}, {"save_path", (dir.path() / "models").string()},
                                  {"status", "paused"}, {"timestamp", "2026-01-01T10:00:00"}, {"queued", true}});
        }
        std::ofstream(dir.path() / "quorlin_downloader_config.json")
            << nlohmann::ordered_json({{"unfinished_downloads", unfinished}}).dump();
    }
    ConfigManager config;
    // As the window's program does.
    config.write_behind(kSettingsGather);
    config.set_download_path((dir.path() / "models").string());
    if (connections > 0) config.set("connections", nlohmann::ordered_json(connections));
    if (at_once > 0) config.set("max_active_downloads", nlohmann::ordered_json(at_once));
    EngineOptions options;
    options.transfer = server.transfer_options();
    QuorlinDownloader engine(config, options);
    RootWindow root;
    SilentHost host;
    const auto opening = Clock::now();
    QuorlinDownloaderUI ui(&root, config, engine, host);
    root.show();
    const double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
    // A user sees the window before typing an address: its first layout and
    // paint (fonts looked up, glyphs cached) are not part of the measure.
    QApplication::processEvents();
    root.repaint();
    QApplication::processEvents();
    // The starts go through the address field, as a user's would.
    auto* url_entry = root.findChild<QLineEdit*>(QStringLiteral("url_entry"));
    if (!url_entry) {
        std::fputs("the window has no url_entry\n", stderr);
        return 1;
    }

    timespec ui_cpu_start{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ui_cpu_start);
    const auto started = Clock::now();
    // One start per turn of the event loop, each timed: a user starts one
    // download at a time (if much more slowly), and what the window shows
    // between two starts runs between them.
    std::vector<double> start_ms;
    QTimer starter;
    starter.setInterval(0);
    QObject::connect(&starter, &QTimer::timeout, [&] {
        const int i = static_cast<int>(start_ms.size());
        const auto begun = Clock::now();
        url_entry->setText(QString::fromStdString(std::string("https://") + HUB_HOST + "/o/m/resolve/main/file" +
                                                  std::to_string(i) + ".bin"));
        ui._start_download();
        start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        if (static_cast<int>(start_ms.size()) == downloads) starter.stop();
    });
    starter.start();
    std::mutex mutex;
    std::vector<double> waits_ms;
    std::atomic<bool> probing{true};
    QObject context;
    std::thread probe([&] {
        while (probing) {
            const auto posted = Clock::now();
            QMetaObject::invokeMethod(
                &context,
                [&, posted] {
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
                    std::lock_guard lock(mutex);
                    waits_ms.push_back(ms);
                },
                Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // A real event loop, as the program runs it (QTest::qWaitFor would poll
    // every 10 ms and add that to every wait).
    QEventLoop loop;
    QTimer check;
    bool done = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        const auto rows = ui.items_in_order();
        const auto started_rows = std::count_if(rows.begin(), rows.end(), [](DownloadItemFrame* r) {
            return r->task->filename.rfind("file", 0) == 0;
        });
        done = started_rows == downloads && std::all_of(rows.begin(), rows.end(), [](DownloadItemFrame* r) {
                   return r->task->filename.rfind("file", 0) != 0 || r->task->status == TaskStatus::completed;
               });
        if (done || Clock::now() - started > std::chrono::minutes(10)) loop.quit();
    });
    check.start(100);
    loop.exec();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    timespec ui_cpu_end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ui_cpu_end);
    const double ui_cpu_s = (ui_cpu_end.tv_sec - ui_cpu_start.tv_sec) + (ui_cpu_end.tv_nsec - ui_cpu_start.tv_nsec) / 1e9;
    probing = false;
    probe.join();
    QApplication::processEvents();
    ui.wait_all_workers(10000);

    // The list sits idle: what the window costs then, timers and all (the
    // benchmark's own check no longer runs).
    check.stop();
    timespec idle_start{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &idle_start);
    QEventLoop idle;
    QTimer::singleShot(3000, &idle, &QEventLoop::quit);
    idle.exec();
    timespec idle_end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &idle_end);
    const double idle_ms = ((idle_end.tv_sec - idle_start.tv_sec) + (idle_end.tv_nsec - idle_start.tv_nsec) / 1e9) * 1000;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::lock_guard lock(mutex);
    std::printf("%d downloads of %zu MiB, %d at once, %d connections each, server pace %.2f MiB/s a connection: %s in %.1f s (%.1f MiB/s in all)\n",
                downloads, mib, config.get_max_active_downloads(), config.get_connections(), rate,
                done ? "all complete" : "NOT complete", seconds, downloads * mib / seconds);
    std::printf("%zu starts, one per turn: longest %.1f ms, %.1f ms in all\n", start_ms.size(), percentile(start_ms, 1.0),
                std::accumulate(start_ms.begin(), start_ms.end(), 0.0));
    std::printf("posted closure wait: median %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n",
                percentile(waits_ms, 0.5), percentile(waits_ms, 0.99), percentile(waits_ms, 1.0), waits_ms.size());
    std::printf("UI thread CPU: %.2f s (%.1f %% of one core)\n", ui_cpu_s, 100 * ui_cpu_s / seconds);
    std::printf("%zu rows in the list (%d restored paused): window opened in %.0f ms; idle for 3 s afterwards: "
                "%.1f ms of UI thread CPU\n",
                ui.items_in_order().size(), extra_rows, open_ms, idle_ms);
    std::printf("peak RSS: %.1f MiB (the %zu MiB served content included)\n", usage.ru_maxrss / 1024.0, mib);
    std::filesystem::current_path("/");
    return done ? 0 : 1;
}
