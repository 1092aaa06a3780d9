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
class ModelGroupFrame;
class QDialog;
class QLineEdit;
class QObject;
class QPlainTextEdit;
class QPushButton;
class QLabel;
class QSplitter;
class QTimer;
class QuorlinDownloader;
class QWidget;
class RootWindow;
class SettingsPanel;
class UiPoster;
struct DownloadGroup;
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
    // A file's row, last in the list or, with `group_key`, last among its
    // model's files.
    DownloadItemFrame* _add_download_item(const std::shared_ptr<DownloadTask>& task,
                                          const std::string& group_key = "");
    // A model's row with a row for each of its files the owner has; one
    // that is there takes in the files it lacks.
    ModelGroupFrame* _add_group_row(const DownloadGroup& group);
    // The row and the list's buttons as the task now stands.
    void _show_status(const std::shared_ptr<DownloadTask>& task, bool is_hashing = false);
    // Its row alone; the model's sums and the list's header are the caller's.
    void _show_row_status(const std::shared_ptr<DownloadTask>& task, bool is_hashing = false);
    // The owner's pause, resume or stop (`act`) for each of `tasks` that
    // `applies`, each row showing it at once; the models' sums and the list's
    // header once after them all, not once per file of a model.
    void _act_on_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks,
                       const std::function<bool(const DownloadTask&)>& applies,
                       const std::function<void(const std::shared_ptr<DownloadTask>&)>& act);
    void _pause_download(const std::shared_ptr<DownloadTask>& task);
    void _resume_download(const std::shared_ptr<DownloadTask>& task);
    void _stop_download(const std::shared_ptr<DownloadTask>& task);
    // A new attempt at a failed or stopped download, from its partial file.
    void _retry_download(const std::shared_ptr<DownloadTask>& task);
    // Shows a finished download's file in the file manager.
    void _open_download_folder(const std::shared_ptr<DownloadTask>& task);
    // A finished row's 校验: the file read again against the ledger's SHA-256.
    void _verify_download(const std::shared_ptr<DownloadTask>& task);
    // A finished model's 校验: the files the owner says it has complete, each
    // read again; those found bad can be fetched again at once.
    void _verify_group(const std::string& key);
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
    // A row's 移除: asks first when a partial file would be deleted.
    void _remove_download(const std::shared_ptr<DownloadTask>& task, DownloadItemFrame* item);
    // Removes the downloads and their rows once the user agreed: asked when
    // data would be lost, or always (`always_ask`, the Delete key), 取消 the
    // default. `what` names them in the question. True when removed.
    bool _remove_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks, const QString& what,
                       bool always_ask);
    // What the list's keys and menu act on: the selected rows' downloads
    // (a model's row stands for its files), in the list's order.
    std::vector<std::shared_ptr<DownloadTask>> _selected_tasks() const;
    std::vector<std::shared_ptr<DownloadTask>> _tasks_of_rows(const std::vector<QWidget*>& rows) const;
    void _pause_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    void _resume_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    void _stop_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    void _retry_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    // Space on the list: pauses what runs or waits among the selected
    // downloads, else continues the paused ones.
    void _toggle_selected();
    // Delete on the list: asks, then removes the selected rows.
    void _delete_selected();
    // Return on the list: the current row's file (or model) in the file manager.
    void _open_current();
    void _show_row_menu(const QPoint& global);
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
    // A model's row by its title ("org/model"); null when there is none.
    ModelGroupFrame* group_item(const std::string& title) const;
    DownloadList* list() const { return download_list; }
    // Download workers, connection tests, file checks and the model listing alike.
    size_t running_workers() const;
    bool wait_all_workers(int timeout_ms) const;
    DownloadQueue& queue() { return manager_->queue(); }
    DownloadManager& manager() { return *manager_; }
    // Only tests and benchmarks: the connection tests' routing and trust.
    void set_probe_options(const TransferOptions& options);
    // Where the status line learns the download folder's free space (free_space_at
    // unless a test says otherwise); the next status update asks it anew.
    using FreeSpaceSource = std::function<std::optional<std::int64_t>(const std::string& folder)>;
    void set_free_space_source(FreeSpaceSource source);
    QString status_text() const;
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
    // `digest`: the SHA-256 the new file must have, "" when none is known
    // (overwriting then promises no check).
    DownloadManager::Ask asker(const std::string& digest = "");
    DownloadItemFrame* row_of(const std::shared_ptr<DownloadTask>& task) const;
    // The running rows that show in the list take their tasks' figures now,
    // and the models' rows and the status line theirs; the timer stops once
    // no row runs. Rows out of view are left alone until they come into it.
    void _refresh_progress();
    void _refresh_shown();
    // A model's row from its files' tasks.
    void _refresh_group(const std::string& key);
    std::vector<std::shared_ptr<DownloadTask>> _group_tasks(const std::string& key) const;
    // Total speed, running and waiting, the download folder's free space.
    void _update_status_line();
    // Asks for the free space on a thread of its own, never two at once and
    // at most once per kFreeSpaceInterval after an answer; the answer comes
    // back posted and brings the status line up to date.
    void _ask_free_space(const std::string& folder);
    // Takes a file's row out of the list (the row is freed after the
    // handler on the stack returns), and its model's row once it was the last.
    void _drop_row(const std::shared_ptr<DownloadTask>& task);
    void _drop_rows(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    // Creates the task and its row, for the caller to queue; why not when it could not.
    struct StartFailure {
        bool warning = true;  // the user's to resolve (a warning box), not a failure (an error box)
        QString text;         // empty: the user declined; nothing to show
    };
    static std::optional<StartFailure> refusal_text(const DownloadManager::Refusal& refusal);
    std::optional<StartFailure> _start_one(const std::string& url, const std::string& folder,
                                           const std::string& filename, std::shared_ptr<DownloadTask>& created,
                                           const std::string& sha256 = "");
    // 批量添加's list, as quorlin-dl -i reads one: starts what it can and
    // gives back the lines it could not use, each block under a "#" line
    // with the reason (a list reads them as comments).
    QString _start_batch(const QString& text);
    void _show_model_plan(ModelPlan plan, const std::vector<std::string>& lines, size_t refused);
    void _model_listing_failed(const ModelRef& model, DownloadFailure failure, const std::string& reason,
                               const std::string& detail);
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
    QLabel* batch_problems = nullptr;
    QPushButton* batch_ok_btn = nullptr;
    QLineEdit* filename_entry = nullptr;
    SettingsPanel* settings = nullptr;
    DownloadList* download_list = nullptr;
    // Between the download list and the history.
    QSplitter* list_splitter = nullptr;
    HistoryPanel* history = nullptr;
    AddressIntake* address_intake = nullptr;
    QPointer<ModelFilesDialog> model_dialog;
    // The model's page that opened it, cleared from 模型URL once its files start.
    QString model_address_;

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

    QLabel* status_line = nullptr;
    static constexpr std::chrono::seconds kFreeSpaceInterval{2};
    FreeSpaceSource free_space_source_;
    struct FreeSpace {
        bool asking = false;
        bool known = false;  // an answer for `folder` came
        std::string folder;
        std::optional<std::int64_t> bytes;
        std::chrono::steady_clock::time_point answered;
        int source = 0;  // answers from an earlier source are not taken
    } free_space_;

    // Rows by their file's absolute path.
    std::map<std::string, std::unique_ptr<DownloadItemFrame>> download_items;
    std::vector<std::string> item_order_;
    // A model's row, and the files under it by path, in the model's order.
    struct GroupRow {
        std::unique_ptr<ModelGroupFrame> frame;
        std::string title;
        std::string folder;  // the model's own folder, for 打开文件夹
        std::vector<std::string> paths;
        std::map<std::string, std::int64_t> listed;  // the listing's sizes, by path
    };
    std::map<std::string, GroupRow> group_rows_;   // by the group's key
    std::map<std::string, std::string> group_of_path_;  // a file's path to its group's key
    // The list's rows (frames) to what they show.
    std::map<QWidget*, std::string> path_of_frame_;
    std::map<QWidget*, std::string> key_of_frame_;
};
