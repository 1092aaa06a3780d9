#include "ui/quorlin_downloader_ui.h"

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/console.h"
#include "config_manager/config_manager.h"
#include "session/connection_tests.h"
#include "downloader/quorlin_downloader.h"
#include "log_manager/log_manager.h"
#include "session/download_book.h"
#include "ui/address_intake.h"
#include "session/proxy_input.h"
#include "ui/desktop_host.h"
#include "ui/download_item_frame.h"
#include "ui/model_group_frame.h"
#include "ui/download_list.h"
#include "ui/history_panel.h"
#include "ui/log_window.h"
#include "ui/root_window.h"
#include "ui/screen_fit.h"
#include "ui/settings_panel.h"
#include "ui/ui_poster.h"
#include "ui/qt_text.h"

namespace fs = std::filesystem;

QuorlinDownloaderUI::QuorlinDownloaderUI(RootWindow* root_window, ConfigManager& config_manager,
                                         QuorlinDownloader& engine, DesktopHost& host)
    : root(root_window), config(config_manager), downloader(engine), host_(host) {
    context_ = new QObject();
    poster_ = std::make_shared<UiPoster>(context_);
    // The figures of the running rows, read from their tasks in one pass.
    // Each report posted by each worker cost the UI thread a wake-up, a
    // paint, and a lock shared with the lowered workers; many rows at once
    // then kept the window from its turn.
    progress_timer_ = new QTimer(context_);
    progress_timer_->setInterval(kProgressRefresh);
    QObject::connect(progress_timer_, &QTimer::timeout, context_, [this] { _refresh_progress(); });
    history_timer_ = new QTimer(context_);
    history_timer_->setSingleShot(true);
    history_timer_->setInterval(kHistoryGather);
    QObject::connect(history_timer_, &QTimer::timeout, context_, [this] { history->_load_history(); });
    log_manager_ = std::make_unique<LogManager>();
    // The store may save on a worker thread, so its notices always travel
    // the posted way.
    config.set_notice_handler([this, poster = poster_](const std::string& line) {
        poster->post([this, line] { _log(q(line)); });
    });

    root->setWindowTitle(QStringLiteral("Quorlin 模型下载工具"));
    manager_ = std::make_unique<DownloadManager>(config, downloader, manager_listener(),
                                                 config.get_max_active_downloads());
    // Typing into a field must not wait behind transfers and hashing.
    manager_->lower_worker_priority();
    _create_styles();
    _create_main_layout();
    address_intake = new AddressIntake(root, url_entry);
    address_intake->setObjectName(QStringLiteral("address_intake"));
    address_intake->on_address = [this](const QString& text) { return _take_model_address(text); };
    _load_settings();
    _load_unfinished_downloads();
    // 1000 × 800 at first and never below 900 × 700 where the screen has
    // room; a smaller screen (800 × 600, a laptop at 150 %, 200 % on
    // 1920 × 1080) gets a window within it, a minimum no larger, and the
    // settings folded to their first row so the list keeps some height.
    auto* fit = new ScreenFit(root, QSize(1000, 800), QSize(900, 700));
    fit->on_small_screen = [this] {
        settings->set_folded(true);
        history->set_compact(true);
    };
    fit->fit(true);
    root->on_close_request = [this] { _on_closing(); };
}

QuorlinDownloaderUI::~QuorlinDownloaderUI() {
    _end_model_worker();
    // Their last closures go to the context deleted below, unrun.
    workers_->stop_and_join();
    manager_->hold();
    config.set_notice_handler(nullptr);
    poster_->detach();
    delete context_;  // drops closures still queued for it
    root->on_close_request = nullptr;
    // The sections' handlers call back into this controller, and the window
    // may outlive it: hiding a window that is still shown moves the focus, and
    // the proxy-mode box then reports its text once more.
    delete settings;
    settings = nullptr;
    delete history;
    history = nullptr;
}

void QuorlinDownloaderUI::_create_styles() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

void QuorlinDownloaderUI::_create_main_layout() {
    // Margins and gaps are kept small: on a screen 800 pixels high every
    // pixel saved is the download list's.
    auto* main_container = new QVBoxLayout(root);
    main_container->setContentsMargins(8, 6, 8, 8);
    main_container->setSpacing(4);
    main_container->addWidget(_create_input_section(root));

    settings = new SettingsPanel(
        root, config, host_, [this](const QString& m) { _log(m); }, [this] { _test_direct_connection(); },
        [this] { _test_proxy_connection(); });
    settings->setObjectName(QStringLiteral("settings"));
    settings->on_max_active_changed = [this](int limit) { manager_->queue().set_limit(limit); };
    settings->on_speed_limit = [this](long long kbps) { downloader.set_speed_limit(kbps * 1024); };
    main_container->addWidget(settings->group());

    download_list = new DownloadList(root);
    download_list->setObjectName(QStringLiteral("download_list"));
    download_list->on_delete = [this] { _delete_selected(); };
    download_list->on_toggle = [this] { _toggle_selected(); };
    download_list->on_open = [this] { _open_current(); };
    download_list->on_menu = [this](const QPoint& at) { _show_row_menu(at); };
    download_list->on_view_changed = [this] { _refresh_shown(); };
    download_list->on_expanded = [this](QWidget* frame) {
        if (auto it = key_of_frame_.find(frame); it != key_of_frame_.end())
            group_rows_.at(it->second).frame->show_expanded(download_list->is_expanded(frame));
    };
    QObject::connect(download_list->pause_all_btn, &QPushButton::clicked, download_list, [this] { _pause_all(); });
    QObject::connect(download_list->resume_all_btn, &QPushButton::clicked, download_list, [this] { _resume_all(); });
    QObject::connect(download_list->clear_finished_btn, &QPushButton::clicked, download_list,
                     [this] { _clear_finished(); });

    history = new HistoryPanel(
        root, root, config, host_, [this](const QString& m) { _log(m); },
        [this](const QString& url, const QString& filename) {
            url_entry->setText(url);
            filename_entry->setText(filename);
        },
        [this] { _show_log_window(); });
    history->setObjectName(QStringLiteral("history"));
    // The list takes what the window gains; the history starts at its own
    // height, and the user may drag it smaller for more rows (or larger).
    list_splitter = new QSplitter(Qt::Vertical, root);
    list_splitter->setObjectName(QStringLiteral("list_splitter"));
    list_splitter->setChildrenCollapsible(false);
    list_splitter->addWidget(download_list->group());
    list_splitter->addWidget(history->group());
    list_splitter->setStretchFactor(0, 1);
    list_splitter->setStretchFactor(1, 0);
    main_container->addWidget(list_splitter, 1);

    // The status line: one line of text, no taller than its font, so on a
    // small screen the list keeps the height.
    status_line = new QLabel(root);
    status_line->setObjectName(QStringLiteral("status_line"));
    status_line->setContentsMargins(4, 0, 4, 0);
    main_container->addWidget(status_line);
}

QWidget* QuorlinDownloaderUI::_create_input_section(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("下载链接"), parent);
    auto* rows = new QVBoxLayout(group);
    rows->setContentsMargins(8, 4, 8, 6);
    rows->setSpacing(4);

    auto* first = new QHBoxLayout();
    first->addWidget(new QLabel(QStringLiteral("模型URL:"), group));
    url_entry = new QLineEdit(group);
    url_entry->setObjectName(QStringLiteral("url_entry"));
    // Sixty characters on a wide window; never so wide a minimum that a
    // small screen loses the buttons beside it.
    url_entry->setMinimumWidth(chars(url_entry, 24));
    first->addWidget(url_entry, 1);
    download_btn = new QPushButton(QStringLiteral("开始下载"), group);
    download_btn->setObjectName(QStringLiteral("download_btn"));
    // "Microsoft YaHei" where the system has it; fontconfig substitutes elsewhere.
    QFont action_font(QStringLiteral("Microsoft YaHei"), 10);
    download_btn->setFont(action_font);
    first->addWidget(download_btn);
    batch_add_btn = new QPushButton(QStringLiteral("批量添加"), group);
    batch_add_btn->setObjectName(QStringLiteral("batch_add_btn"));
    first->addWidget(batch_add_btn);
    rows->addLayout(first);

    auto* second = new QHBoxLayout();
    second->addWidget(new QLabel(QStringLiteral("文件名:"), group));
    filename_entry = new QLineEdit(group);
    filename_entry->setObjectName(QStringLiteral("filename_entry"));
    filename_entry->setMinimumWidth(chars(filename_entry, 16));
    second->addWidget(filename_entry, 1);
    second->addWidget(new QLabel(QStringLiteral("(可选，留空自动提取)"), group));
    rows->addLayout(second);

    QObject::connect(download_btn, &QPushButton::clicked, group, [this] { _start_download(); });
    QObject::connect(batch_add_btn, &QPushButton::clicked, group, [this] { _show_batch_add(); });
    QObject::connect(url_entry, &QLineEdit::returnPressed, group, [this] { _start_download(); });
    QObject::connect(filename_entry, &QLineEdit::returnPressed, group, [this] { _start_download(); });
    return group;
}

void QuorlinDownloaderUI::_load_settings() {
    settings->load_settings();
    history->_load_history();
}

void QuorlinDownloaderUI::_log(const QString& message) {
    log_manager_->add_log(message.toStdString());
    if (log_window && log_text) {
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        log_window->append_line(QStringLiteral("[%1] %2").arg(stamp, message));
    }
    quorlin::print_line(message.toStdString());
}

void QuorlinDownloaderUI::post(std::function<void()> fn) { poster_->post(std::move(fn)); }

std::string QuorlinDownloaderUI::settings_path_text() const { return settings->path_entry->text().toStdString(); }

void QuorlinDownloaderUI::set_probe_options(const TransferOptions& options) {
    probe_options_ = std::make_unique<TransferOptions>(options);
}

DownloadItemFrame* QuorlinDownloaderUI::item(const std::string& key) const {
    if (auto it = download_items.find(key); it != download_items.end()) return it->second.get();
    for (const auto& path : item_order_) {
        auto it = download_items.find(path);
        if (it != download_items.end() && it->second->task->filename == key) return it->second.get();
    }
    return nullptr;
}

std::vector<DownloadItemFrame*> QuorlinDownloaderUI::items_in_order() const {
    std::vector<DownloadItemFrame*> out;
    for (const auto& path : item_order_) {
        if (auto it = download_items.find(path); it != download_items.end()) out.push_back(it->second.get());
    }
    return out;
}

size_t QuorlinDownloaderUI::running_workers() const { return workers_->running() + manager_->running_workers(); }

bool QuorlinDownloaderUI::wait_all_workers(int timeout_ms) const {
    return workers_->wait_all(timeout_ms) && manager_->wait_workers(std::chrono::milliseconds(timeout_ms));
}

void QuorlinDownloaderUI::_show_log_window() {
    if (log_window) {
        log_window->show();
        log_window->raise();
        log_window->activateWindow();
        log_window->text_area->setFocus();
        return;
    }
    log_window = new LogWindow(root, q(log_manager_->get_all_logs_text()));
    log_window->setObjectName(QStringLiteral("log_window"));
    log_window->setAttribute(Qt::WA_DeleteOnClose);
    log_text = log_window->text_area;
    log_text->setObjectName(QStringLiteral("log_text"));
    log_window->on_closing = [this] { on_log_window_closing(); };
    // Over the main window, not wherever the window manager finds room.
    fit_dialog(log_window, QSize(700, 400));
    log_window->show();
}

void QuorlinDownloaderUI::on_log_window_closing() {
    log_window = nullptr;
    log_text = nullptr;
}

void QuorlinDownloaderUI::_on_closing() {
    // Nothing starts any more; the ones still waiting come back next time
    // waiting, the running ones paused.
    const size_t running = manager_->pause_all();
    if (running == 0) {
        _do_close();
        return;
    }
    // Until then the window stays open and responsive while the transfers
    // write out what they received.
    auto* timer = new QTimer(context_);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context_, [this, timer] {
        timer->deleteLater();
        _do_close();
    });
    timer->start(500);
    close_timer_ = timer;
}

void QuorlinDownloaderUI::_do_close() {
    // The records say what the paused files hold once they hold it.
    manager_->settle(std::chrono::milliseconds(1500));
    if (log_window) {
        log_window->on_closing = nullptr;
        log_window->close();
    }
    root->close_now();
}
