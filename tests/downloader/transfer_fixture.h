#pragma once

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace quorlin::test {

// Everything a transfer test needs: a settings file in a temporary folder,
// the local HTTPS server, and an engine routed to it whose back-off sleeps are
// recorded instead of slept.
class TransferTest : public ::testing::Test {
protected:
    TransferTest() {
        config.set_download_path((dir.path() / "downloads").string());
        rebuild_engine();
    }

    void rebuild_engine() {
        EngineOptions options;
        options.transfer = server.transfer_options();
        options.sleep = [this](std::chrono::seconds s) {
            std::lock_guard lock(mutex);
            sleeps.push_back(static_cast<int>(s.count()));
        };
        if (clock) options.clock = clock;
        options.parallel = tuning;
        options.free_space = free_space;
        options.choices = choices;
        engine = std::make_unique<QuorlinDownloader>(config, options);
    }

    std::string hub(const std::string& path) const { return std::string("https://") + HUB_HOST + path; }

    // Runs a whole transfer, recording status texts and progress reports.
    bool run(DownloadTask& task, const std::string& original_url = "") {
        return engine->download(
            task,
            [this](DownloadTask& t) {
                std::lock_guard lock(mutex);
                progress.push_back({t.downloaded_size.load(), t.total_size.load(), t.speed.load(), t.eta.load()});
            },
            [this](DownloadTask& status_task, RunStage status_stage) {
            const std::string text = stage_text(status_task, status_stage);
                std::lock_guard lock(mutex);
                statuses.push_back(text);
            },
            original_url);
    }

    std::vector<std::string> status_texts() {
        std::lock_guard lock(mutex);
        return statuses;
    }

    struct Report {
        std::int64_t downloaded;
        std::int64_t total;
        double speed;
        double eta;
    };

    TempDir dir;
    ConfigManager config{dir.file("config.json")};
    TestServer server;
    std::function<std::chrono::steady_clock::time_point()> clock;
    ParallelTuning tuning;
    // Free space the engine sees in any folder; unset: the file system's.
    std::function<std::optional<std::int64_t>(const std::string&)> free_space;
    RunChoices choices;  // as quorlin-dl would choose them for its run
    std::unique_ptr<QuorlinDownloader> engine;

    std::mutex mutex;
    std::vector<int> sleeps;
    std::vector<std::string> statuses;
    std::vector<Report> progress;
};

// The file at the task's write_path() is the program's own partial file of
// `content`, as its record would say: it may be resumed, and the record keeps
// the validator the server gave for that content.
inline void own_partial(DownloadTask& task, const std::string& content) {
    task.set_may_resume(true);
    task.set_validator({etag_of(content), ""});
}

inline bool is_read_only(const std::string& path) {
    return (std::filesystem::status(path).permissions() & std::filesystem::perms::owner_write) ==
           std::filesystem::perms::none;
}

}  // namespace quorlin::test
