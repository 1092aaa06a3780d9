#pragma once

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "config_manager/config_manager.h"
#include "downloader/quorlin_downloader.h"
#include "support/temp_dir.h"
#include "log_manager/log_manager.h"
#include "support/test_server.h"
#include "ui/fake_host.h"
#include "ui/history_panel.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/settings_panel.h"

namespace quorlin::test {

// A part of the window by its object name and type, or nullptr when there is
// none (a dialog not open, or closed and deleted). Two of the same name and
// type would make a test act on either: that fails the test.
template <class W>
W* find_widget(const QObject* root, const char* name,
               std::source_location where = std::source_location::current()) {
    W* found = nullptr;
    int count = 0;
    // dynamic_cast rather than qobject_cast: the window's panels are plain
    // QObjects without a meta-object of their own.
    for (QObject* child : root->findChildren<QObject*>(QString::fromLatin1(name))) {
        if (auto* typed = dynamic_cast<W*>(child)) {
            found = typed;
            ++count;
        }
    }
    if (count > 1) ADD_FAILURE_AT(where.file_name(), where.line()) << count << " objects named \"" << name << "\"";
    return found;
}

// The same for a part the test cannot go on without: when it is missing the
// test fails there and ends, instead of crashing the whole run on nullptr.
template <class W>
W* widget(const QObject* root, const char* name, std::source_location where = std::source_location::current()) {
    W* found = find_widget<W>(root, name, where);
    if (!found) {
        ADD_FAILURE_AT(where.file_name(), where.line()) << "the window has no \"" << name << "\" of the type asked for";
        throw std::runtime_error(std::string("no \"") + name + "\" in the window");
    }
    return found;
}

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

    // The parts most tests use. Looked up afresh each time: the pointers are
    // the window's, and a test must not keep them past it.
    QLineEdit* url_entry() const { return widget<QLineEdit>(root.get(), "url_entry"); }
    QLineEdit* filename_entry() const { return widget<QLineEdit>(root.get(), "filename_entry"); }
    HistoryPanel* history() const { return widget<HistoryPanel>(root.get(), "history"); }
    SettingsPanel* settings() const { return widget<SettingsPanel>(root.get(), "settings"); }

    std::string config_path() const { return dir.file("quorlin_downloader_config.json"); }
    // As on a machine where only an earlier version ran: no ledger beside
    // the settings, whose records are then all the program knows.
    void forget_ledger() const {
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(dir.file(std::string("quorlin_downloader_files.db") + suffix));
    }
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
        ui->log_manager().flush();  // as main does before it ends the process
        abandoned_.push_back(Abandoned{std::move(root), std::move(config), std::move(engine), std::move(ui)});
    }

    template <typename Predicate>
    bool wait_until(Predicate predicate, int timeout_ms = 15000) {
        return QTest::qWaitFor(predicate, timeout_ms);
    }

    std::vector<std::string> log_messages() const {
        if (ui) ui->log_manager().flush();  // the file is written by the log's own thread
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
