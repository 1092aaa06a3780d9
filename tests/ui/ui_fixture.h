#pragma once

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "support/temp_dir.h"
#include "log_manager/log_manager.h"
#include "support/test_server.h"
#include "ui/fake_host.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"

namespace quorlin::test {

// A window over files in a fresh working folder, with the real engine routed
// to the local HTTPS server and every dialog answered by FakeHost.
class UiTest : public ::testing::Test {
protected:
    UiTest() : previous_dir_(std::filesystem::current_path()) { std::filesystem::current_path(dir.path()); }

    ~UiTest() override {
        close_window();
        end_abandoned();
        std::filesystem::current_path(previous_dir_);
    }

    std::string config_path() const { return dir.file("quorlin_downloader_config.json"); }
    std::string log_path() const { return dir.file("quorlin_downloader.log"); }

    // The window as main builds it: store, engine, root, controller.
    void open_window() {
        // The window takes a hub address from the clipboard when it gains
        // the focus; one left by an earlier test would fill 模型URL.
        QGuiApplication::clipboard()->clear();
        config = std::make_unique<ConfigManager>();
        EngineOptions options;
        options.transfer = server.transfer_options();
        options.sleep = [](std::chrono::seconds) {};
        engine = std::make_unique<QuorlinDownloader>(*config, options);
        root = std::make_unique<RootWindow>();
        ui = std::make_unique<QuorlinDownloaderUI>(root.get(), *config, *engine, host);
        ui->set_probe_options(server.transfer_options());
        root->show();
        QApplication::setActiveWindow(root.get());
        (void)QTest::qWaitForWindowActive(root.get());
    }

    // Waits for every worker, then tears the window down as the process would.
    void close_window() {
        if (!ui) return;
        EXPECT_TRUE(ui->wait_all_workers(30000)) << "a worker did not end";
        QApplication::processEvents();
        ui.reset();
        root.reset();
        engine.reset();
        config.reset();
    }

    // What happens to a window when the process ends: its workers may sit
    // at a pause gate forever. The objects stay alive (unreachable to the
    // next window) until the end of the test, when those workers are stopped.
    void abandon_window() {
        ui->log_manager->flush();  // as main does before it ends the process
        abandoned_.push_back(Abandoned{std::move(root), std::move(config), std::move(engine), std::move(ui)});
    }

    template <typename Predicate>
    bool wait_until(Predicate predicate, int timeout_ms = 15000) {
        return QTest::qWaitFor(predicate, timeout_ms);
    }

    std::vector<std::string> log_messages() const {
        if (ui) ui->log_manager->flush();  // the file is written by the log's own thread
        std::vector<std::string> out;
        // A start that logs nothing writes no event log.
        if (!std::filesystem::exists(log_path())) return out;
        const auto logs = nlohmann::json::parse(read_file(log_path()));
        for (const auto& entry : logs) out.push_back(entry["message"].get<std::string>());
        return out;
    }

    // The event log's messages from index `start` on.
    std::vector<std::string> logged_since(size_t start) const {
        const auto all = log_messages();
        return std::vector<std::string>(all.begin() + static_cast<long>(start), all.end());
    }

    TempDir dir;
    TestServer server;
    FakeHost host;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<QuorlinDownloader> engine;
    std::unique_ptr<RootWindow> root;
    std::unique_ptr<QuorlinDownloaderUI> ui;

private:
    // Destroyed bottom-up: the controller before the engine, the store and
    // the window it points at.
    struct Abandoned {
        std::unique_ptr<RootWindow> root;
        std::unique_ptr<ConfigManager> config;
        std::unique_ptr<QuorlinDownloader> engine;
        std::unique_ptr<QuorlinDownloaderUI> ui;
    };

    void end_abandoned() {
        for (auto& old : abandoned_) {
            for (auto& [name, task] : old.engine->tasks()) task->stop();
            EXPECT_TRUE(old.ui->wait_all_workers(30000));
            QApplication::processEvents();
        }
        abandoned_.clear();
    }

    std::vector<Abandoned> abandoned_;
    std::filesystem::path previous_dir_;
};

}  // namespace quorlin::test
