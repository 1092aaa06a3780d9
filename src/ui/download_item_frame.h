#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QString>
#include <functional>
#include <memory>

#include "downloader/download_task.h"

class ElidedLabel;
class QGroupBox;
class QObject;
class QProgressBar;
class QPushButton;
class QWidget;

// One row of the download list. It shows its task only when told to and
// never changes the task; its buttons hand the task to the controller.
// UI thread only.
class DownloadItemFrame {
public:
    using TaskCallback = std::function<void(const std::shared_ptr<DownloadTask>&)>;
    using RemoveCallback = std::function<void(const std::shared_ptr<DownloadTask>&, DownloadItemFrame*)>;

    DownloadItemFrame(QWidget* parent, std::shared_ptr<DownloadTask> task, TaskCallback on_pause = {},
                      TaskCallback on_resume = {}, TaskCallback on_stop = {}, RemoveCallback on_remove = {});
    ~DownloadItemFrame();
    DownloadItemFrame(const DownloadItemFrame&) = delete;
    DownloadItemFrame& operator=(const DownloadItemFrame&) = delete;

    void update_progress(const DownloadTask& task);
    // Shows the task's state and outcome; `is_hashing`: the partial file on
    // disk is being read to continue its SHA-256 ("校验中").
    void update_status(const DownloadTask& task, bool is_hashing = false);
    // What a restored task already has on disk: its size, the total when
    // known ("--" otherwise) and the bar at that fraction.
    void show_partial(const DownloadTask& task);
    // The frame's title, elided to its width; the file's name until told.
    void set_title(const QString& title);
    void destroy();

    void _on_pause_click();
    void _on_stop_click();
    void _on_remove_click();

    static QString _format_size(std::int64_t size);
    static QString _format_speed(double speed);
    static QString _format_time(double seconds);

    std::shared_ptr<DownloadTask> task;
    TaskCallback on_pause;
    TaskCallback on_resume;
    TaskCallback on_stop;
    RemoveCallback on_remove;
    // The first button's part on a row that ended: "重试" on a failed or
    // stopped row, "打开文件夹" on a finished one; without a callback the
    // button stays disabled there.
    TaskCallback on_retry;
    TaskCallback on_open_folder;
    // A finished row's second button reads the file again against the
    // SHA-256 recorded when it was written.
    std::function<void(const std::shared_ptr<DownloadTask>&)> on_verify;

    QGroupBox* frame = nullptr;
    ElidedLabel* status_label = nullptr;
    QLabel* size_label = nullptr;
    QLabel* speed_label = nullptr;
    QLabel* eta_label = nullptr;
    double progress_var = 0.0;
    QProgressBar* progress_bar = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* remove_btn = nullptr;

private:
    // Done and total sizes and the bar; `unknown_total` stands for a total not known.
    void _show_sizes(const DownloadTask& task, const QString& unknown_total);
    // Speed and remaining time mean something only while bytes arrive.
    void _show_rate(const DownloadTask& task);
    void _show_tooltip(const DownloadTask& task);
    // The last state said the partial file is being hashed ("校验中").
    bool is_hashing_ = false;
    QObject* title_ = nullptr;  // keeps the title elided
    TaskStatus shown_status_ = TaskStatus::pending;
};

// The word the window shows for a task status.
QString display_word(TaskStatus status);

// The parts of a row, shared with a model's row so the two line up: a figure
// of fixed size (never narrower than `widest`), the status taking the line's
// free width on one line, and a button of the row's size that never takes
// the keyboard focus.
QLabel* row_info_label(QWidget* parent, const QString& text, int width_chars, const QString& widest);
ElidedLabel* row_status_label(QWidget* parent);
QPushButton* row_button(QWidget* parent, const QString& text);

// A row's line of figures (the status, then the size, speed and remaining
// time at fixed widths) and its bar below it, added to `layout`: a file's
// row and a model's build theirs alike, so the two line up.
struct RowFigures {
    ElidedLabel* status = nullptr;
    QLabel* size = nullptr;
    QLabel* speed = nullptr;
    QLabel* eta = nullptr;
    QProgressBar* bar = nullptr;
};
RowFigures add_row_figures(QWidget* frame, QVBoxLayout* layout);
// The bar at `percent` (clamped to 0–100), to a hundredth of a percent.
void show_bar_percent(QProgressBar* bar, double percent);

// A one-line text that takes the free width of a row's line and is cut with
// "…" where that ends (text() stays whole). A new text only paints again:
// unlike a QLabel's, it asks no layout to run, which in a list of a thousand
// rows would lay out every row each time a download changes state.
class ElidedLabel : public QWidget {
public:
    explicit ElidedLabel(QWidget* parent);
    QString text() const { return text_; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
};
