#pragma once

#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloader/download_task.h"
#include "session/download_manager.h"
#include "session/download_queue.h"
#include "session/file_ledger.h"
#include "ui/worker_registry.h"

class AddressIntake;
class ConfigManager;
class DesktopHost;
class DownloadItemFrame;
class DownloadList;
class HistoryPanel;
class LogManager;
class LogWindow;
class ModelFilesDialog;
class QDialog;
class QLineEdit;
class QObject;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTimer;
class QuorlinDownloader;
class QWidget;
class RootWindow;
class SettingsPanel;
class UiPoster;
struct ModelPlan;
struct ModelRef;
struct TransferOptions;

// The main window's controller: builds the four sections, loads settings and
// unfinished downloads, starts and steers downloads, and closes the program.
// Everything here runs on the UI thread except the download manager's
// listener and the bodies given to `workers_` (connection tests, file checks,
// the model listing), which only post closures back.
class QuorlinDownloaderUI {
public:
    // How often the running rows show new figures: as often as the engine
    // has new ones.
    static constexpr std::chrono::milliseconds kProgressRefresh = kFiguresInterval;
    // How long the history waits for more changes before it is drawn anew.
    static constexpr std::chrono::milliseconds kHistoryGather{100};

    QuorlinDownloaderUI(RootWindow* root, ConfigManager& config_manager, QuorlinDownloader& downloader,
                        DesktopHost& host);
    ~QuorlinDownloaderUI();
    QuorlinDownloaderUI(const QuorlinDownloaderUI&) = delete;
    QuorlinDownloaderUI& operator=(const QuorlinDownloaderUI&) = delete;

    void _log(const QString& message);

    void _start_download();
    // Starts one row per address in `text` (one per line or separated by
    // blanks); words that are no address are reported in one box with their
    // line numbers. The file name only applies to a single address. True
    // when at least one download was started.
    bool _start_downloads(const QString& text, const QString& filename);
    // The "批量添加" box: several lines of addresses at once.
    void _show_batch_add();
    DownloadItemFrame* _add_download_item(const std::shared_ptr<DownloadTask>& task);
    // The row and the list's buttons as the task now stands.
    void _show_status(const std::shared_ptr<DownloadTask>& task, bool is_hashing = false);
    void _pause_download(const std::shared_ptr<DownloadTask>& task);
    void _resume_download(const std::shared_ptr<DownloadTask>& task);
    void _stop_download(const std::shared_ptr<DownloadTask>& task);
    // A new attempt at a failed or stopped download, from its partial file.
    void _retry_download(const std::shared_ptr<DownloadTask>& task);
    // Shows a finished download's file in the file manager.
    void _open_download_folder(const std::shared_ptr<DownloadTask>& task);
    // A finished row's 校验: the file read again against the ledger's SHA-256.
    void _verify_download(const std::shared_ptr<DownloadTask>& task);
    // Fetches a finished file a check found bad once more, over itself.
    void _download_again(const LedgerRow& row);
    // The list header's actions: what each row's own button would do, for
    // every row it applies to, in the list's order.
    void _pause_all();
    void _resume_all();
    // Takes the completed rows out of the list; files and history stay.
    void _clear_finished();
    // Enables each header action only while a row it applies to is there.
    void _update_list_actions();
    void _remove_download(const std::shared_ptr<DownloadTask>& task, DownloadItemFrame* item);
    void _load_unfinished_downloads();
    void _on_closing();
    void _do_close();
    void _show_log_window();
    void on_log_window_closing();
    void _test_direct_connection();
    void _test_proxy_connection();
    // A model's page: "模型文件", with its listing fetched and planned off
    // the UI thread; 下载 there adds one row per chosen file.
    void _open_model_files(const ModelRef& model);
    // A model's page pasted or dropped needs no 开始下载: it opens its files
    // at once. False for anything else, which goes into 模型URL like any text.
    bool _take_model_address(const QString& text);

    // True between a close request that paused downloads and the close.
    bool is_close_pending() const { return !close_timer_.isNull(); }
    // The row of a file: its absolute path, or (for tests and benchmarks)
    // the first row whose file name or relative path is `key`.
    DownloadItemFrame* item(const std::string& key) const;
    // Rows in the order their files were first added.
    std::vector<DownloadItemFrame*> items_in_order() const;
    // Download workers, connection tests, file checks and the model listing alike.
    size_t running_workers() const;
    bool wait_all_workers(int timeout_ms) const;
    DownloadQueue& queue() { return manager_->queue(); }
    DownloadManager& manager() { return *manager_; }
    // Only tests and benchmarks: the connection tests' routing and trust.
    void set_probe_options(const TransferOptions& options);
    // The event log; tests flush it before they read its file.
    LogManager& log_manager() { return *log_manager_; }

private:
    void _create_styles();
    void _create_main_layout();
    QWidget* _create_input_section(QWidget* parent);
    void _load_settings();
    // A batch that ended while the user looks elsewhere: one notification.
    void _notify_batch(const BatchResult& result);
    DownloadManager::Listener manager_listener();
    // The question about a file at the target, as a message box whose
    // Return means 取消.
    DownloadManager::Ask asker();
    DownloadItemFrame* row_of(const std::shared_ptr<DownloadTask>& task) const;
    // The running rows show their tasks' figures now; the timer stops once
    // no row runs.
    void _refresh_progress();
    // Creates the task and its row, for the caller to queue; why not when it could not.
    struct StartFailure {
        bool warning = true;  // the user's to resolve (a warning box), not a failure (an error box)
        QString text;         // empty: the user declined; nothing to show
    };
    static std::optional<StartFailure> refusal_text(const DownloadManager::Refusal& refusal);
    std::optional<StartFailure> _start_one(const std::string& url, const std::string& folder,
                                           const std::string& filename, std::shared_ptr<DownloadTask>& created);
    void _show_model_plan(ModelPlan plan, const std::vector<std::string>& lines, size_t refused);
    void _model_listing_failed(const ModelRef& model, const std::string& reason, const std::string& detail);
    void _download_model_files(ModelFilesDialog* dialog);
    // Cancels the listing thread and waits for it.
    void _end_model_worker();
    void post(std::function<void()> fn);
    std::string settings_path_text() const;

    RootWindow* root;
    ConfigManager& config;
    QuorlinDownloader& downloader;
    std::unique_ptr<LogManager> log_manager_;

    // Each of these carries its member's name as its object name: that is how
    // the window's tests find them.
    QPointer<LogWindow> log_window;
    QPlainTextEdit* log_text = nullptr;

    QLineEdit* url_entry = nullptr;
    QPushButton* download_btn = nullptr;
    QPushButton* batch_add_btn = nullptr;
    QPointer<QDialog> batch_dialog;
    QPlainTextEdit* batch_text = nullptr;
    QPushButton* batch_ok_btn = nullptr;
    QLineEdit* filename_entry = nullptr;
    SettingsPanel* settings = nullptr;
    DownloadList* download_list = nullptr;
    // Between the download list and the history.
    QSplitter* list_splitter = nullptr;
    HistoryPanel* history = nullptr;
    AddressIntake* address_intake = nullptr;
    QPointer<ModelFilesDialog> model_dialog;

    DesktopHost& host_;
    QObject* context_ = nullptr;  // receives closures posted by workers
    std::shared_ptr<UiPoster> poster_;
    std::unique_ptr<WorkerRegistry> workers_ = std::make_unique<WorkerRegistry>();
    std::unique_ptr<DownloadManager> manager_;
    std::unique_ptr<TransferOptions> probe_options_;
    QPointer<QTimer> close_timer_;
    QTimer* progress_timer_ = nullptr;  // owned by context_
    QTimer* history_timer_ = nullptr;   // owned by context_
    // The model listing runs among workers_; this is ready once it has
    // done, so a new listing (or the controller's end) can wait for it.
    std::future<void> model_done_;
    std::shared_ptr<std::atomic<bool>> model_cancel_;

    // Rows by their file's absolute path.
    std::map<std::string, std::unique_ptr<DownloadItemFrame>> download_items;
    std::vector<std::string> item_order_;
};
