#pragma once

#include <QString>
#include <functional>

#include "session/download_groups.h"

class ElidedLabel;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

// A model's row in the download list: the model's name, one state and the
// sums of its files (the same three lines as a file's row), and buttons that
// act on the whole model. Its files' rows sit under it, shown while it is
// expanded. It shows what it is told and decides nothing. UI thread only.
class ModelGroupFrame {
public:
    using Action = std::function<void()>;

    ModelGroupFrame(QWidget* parent, const QString& title);
    ModelGroupFrame(const ModelGroupFrame&) = delete;
    ModelGroupFrame& operator=(const ModelGroupFrame&) = delete;

    void show_figures(const GroupFigures& figures);
    void show_expanded(bool expanded);
    void destroy();

    // By the model's state: 暂停 while it runs or waits, 继续 while paused,
    // 重试 after failures or a stop, 打开文件夹 once complete.
    Action on_pause;
    Action on_resume;
    Action on_retry;
    Action on_open_folder;
    Action on_stop;
    Action on_verify;  // once complete: its files read again (校验)
    Action on_remove;
    Action on_expand;  // shows or hides its files

    QGroupBox* frame = nullptr;
    ElidedLabel* status_label = nullptr;
    QLabel* size_label = nullptr;
    QLabel* speed_label = nullptr;
    QLabel* eta_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPushButton* expand_btn = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* remove_btn = nullptr;

    const GroupFigures& figures() const { return figures_; }

private:
    void _on_pause_click();
    void _on_stop_click();
    GroupFigures figures_;
    bool expanded_ = false;
};
