#pragma once

#include <QObject>
#include <QPoint>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "ui/worker_registry.h"

class ConfigManager;
class DesktopHost;
class QGroupBox;
class QMenu;
class QPushButton;
class QTreeWidget;
class QWidget;
class UiPoster;

// The "下载历史" section: the history table newest first, its pop-up menu,
// and the refresh, clear and log buttons. UI thread only.
class HistoryPanel : public QObject {
public:
    using LogFn = std::function<void(const QString&)>;
    // Puts a record's address and file name back into the address section.
    using FillAddressFn = std::function<void(const QString& url, const QString& filename)>;

    HistoryPanel(QWidget* parent, QWidget* window, ConfigManager& config, DesktopHost& host, LogFn log,
                 FillAddressFn fill_address, std::function<void()> show_log_window);
    ~HistoryPanel() override;

    QGroupBox* group() const { return group_; }
    // On a small screen the table asks for three rows rather than eight;
    // the splitter still gives it more.
    void set_compact(bool compact);

    void _load_history();
    void _on_history_double_click();
    // `pos` is in the table's viewport coordinates.
    void _show_history_context_menu(const QPoint& pos);
    void _clear_history();
    void _delete_history_item();
    void _open_history_file_location();
    // Shows one file selected in the desktop's file manager (its folder when
    // that fails), logging each step.
    void show_file(const QString& path);
    // Hashes the selected record's file on a worker thread, then shows the
    // digest in a box that can copy it.
    void _compute_history_file_sha256();

    static QString status_map(const std::string& status);
    static QString time_text(const std::string& timestamp);

    QTreeWidget* history_tree = nullptr;
    QMenu* history_context_menu = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* log_btn = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The record an action is about: its file name and the folder its file
    // went to (empty for a record written before folders were kept).
    struct Target {
        QString filename;
        QString folder;
    };
    // The record the pop-up menu was opened on while it is up and its action
    // runs (the table may be reloaded and re-sorted meanwhile), else the
    // selected one.
    Target target() const;
    QString selected_filename() const;
    QString selected_folder() const;
    std::optional<Target> menu_target_;
    // The first of the places "打开所在文件夹" looks in that holds the file, or "".
    QString locate_file(const QString& filename, const QString& folder = {}) const;
    void show_sha256(const QString& filename, const QString& hex, const QString& error);

    QWidget* window_;
    ConfigManager& config_;
    DesktopHost& host_;
    LogFn log_;
    FillAddressFn fill_address_;
    QGroupBox* group_ = nullptr;
    // Hashing threads post their result here; detached when the panel goes.
    std::shared_ptr<UiPoster> poster_;
    // The hashing threads; the panel stops and joins them as it goes.
    WorkerRegistry hashers_;
};
