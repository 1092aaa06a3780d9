#include "ui/download_item_frame.h"
#include "ui/qt_text.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "common/display_format.h"

namespace {

// The bar counts in hundredths of a percent so fractions of a percent show.
constexpr int kBarScale = 100;


// Fixed widths keep the fields in place while the figures change and line up
// stacked rows. A field is never narrower than the widest text it can show,
// so fonts whose digits are wider than their average character clip nothing.
QLabel* info_label(QWidget* parent, const QString& text, int width_chars, const QString& widest) {
    auto* label = new QLabel(text, parent);
    const int needed = QFontMetrics(label->font()).horizontalAdvance(widest);
    label->setFixedWidth(std::max(chars(label, width_chars), needed));
    return label;
}

QPushButton* row_button(QWidget* parent, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setFixedWidth(std::max(button->sizeHint().width(), chars(button, 8) + 16));
    return button;
}

}  // namespace

QString display_word(TaskStatus status) {
    switch (status) {
        case TaskStatus::pending: return QStringLiteral("等待中");
        case TaskStatus::downloading: return QStringLiteral("下载中");
        case TaskStatus::paused: return QStringLiteral("已暂停");
        case TaskStatus::completed: return QStringLiteral("完成");
        case TaskStatus::stopped: return QStringLiteral("已停止");
        case TaskStatus::error: return QStringLiteral("错误");
    }
    return {};
}

DownloadItemFrame::DownloadItemFrame(QWidget* parent, std::shared_ptr<DownloadTask> task_arg, TaskCallback pause,
                                     TaskCallback resume, TaskCallback stop, RemoveCallback remove)
    : task(std::move(task_arg)),
      on_pause(std::move(pause)),
      on_resume(std::move(resume)),
      on_stop(std::move(stop)),
      on_remove(std::move(remove)) {
    frame = new QGroupBox(QString::fromStdString(task->filename), parent);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(5, 5, 5, 5);

    auto* info = new QHBoxLayout();
    info->setSpacing(10);
    status_label = info_label(frame, QStringLiteral("等待中"), 12, QStringLiteral("已暂停"));
    size_label = info_label(frame, QStringLiteral("0 B / 0 B"), 20, QStringLiteral("9999.99 GB / 9999.99 GB"));
    speed_label = info_label(frame, QStringLiteral("0 B/s"), 15, QStringLiteral("9999.99 MB/s"));
    eta_label = info_label(frame, QStringLiteral("--"), 15, QStringLiteral("剩余: 9999h 59m"));
    for (QLabel* label : {status_label, size_label, speed_label, eta_label}) info->addWidget(label);
    info->addStretch();
    layout->addLayout(info);

    progress_bar = new QProgressBar(frame);
    progress_bar->setRange(0, 100 * kBarScale);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(false);
    layout->addWidget(progress_bar);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(4);
    pause_btn = row_button(frame, QStringLiteral("暂停"));
    stop_btn = row_button(frame, QStringLiteral("停止"));
    remove_btn = row_button(frame, QStringLiteral("移除"));
    for (QPushButton* button : {pause_btn, stop_btn, remove_btn}) buttons->addWidget(button);
    buttons->addStretch();
    layout->addLayout(buttons);

    QObject::connect(pause_btn, &QPushButton::clicked, frame, [this] { _on_pause_click(); });
    QObject::connect(stop_btn, &QPushButton::clicked, frame, [this] { _on_stop_click(); });
    QObject::connect(remove_btn, &QPushButton::clicked, frame, [this] { _on_remove_click(); });
}

DownloadItemFrame::~DownloadItemFrame() = default;

void DownloadItemFrame::_show_sizes(const DownloadTask& t, const QString& unknown_total) {
    const std::int64_t total = t.total_size;
    const std::int64_t done = t.downloaded_size;
    if (total > 0) {
        progress_var = static_cast<double>(done) / static_cast<double>(total) * 100.0;
        progress_bar->setValue(static_cast<int>(std::lround(std::clamp(progress_var, 0.0, 100.0) * kBarScale)));
        size_label->setText(_format_size(done) + QStringLiteral(" / ") + _format_size(total));
    } else {
        size_label->setText(_format_size(done) + QStringLiteral(" / ") + unknown_total);
    }
}

void DownloadItemFrame::update_progress(const DownloadTask& t) {
    _show_sizes(t, QStringLiteral("?"));
    speed_label->setText(_format_speed(t.speed));
    const double eta = t.eta;
    eta_label->setText(eta > 0 ? QStringLiteral("剩余: ") + _format_time(eta) : QStringLiteral("--"));
}

void DownloadItemFrame::update_status(const DownloadTask& t, const QString& status_text) {
    // The task's own status decides the label; the engine's text goes to the
    // log. Only the digest texts show as they are: "完成" alone would not say
    // the file was proven, and a long hash of the partial file needs a word.
    const TaskStatus status = t.status;
    const bool digest_text = status_text == QStringLiteral("校验中") ||
                             (status == TaskStatus::completed && status_text.startsWith(QStringLiteral("完成 (")));
    status_label->setText(digest_text ? status_text : display_word(status));
    switch (status) {
        case TaskStatus::downloading:
            pause_btn->setText(QStringLiteral("暂停"));
            pause_btn->setEnabled(true);
            stop_btn->setEnabled(true);
            break;
        case TaskStatus::paused:
            pause_btn->setText(QStringLiteral("继续"));
            pause_btn->setEnabled(true);
            stop_btn->setEnabled(true);
            break;
        case TaskStatus::completed:
        case TaskStatus::stopped:
        case TaskStatus::error:
            pause_btn->setEnabled(false);
            stop_btn->setEnabled(false);
            break;
        case TaskStatus::pending:
            // Waiting its turn: it can be paused, stopped or removed.
            pause_btn->setText(QStringLiteral("暂停"));
            pause_btn->setEnabled(true);
            stop_btn->setEnabled(true);
            break;
    }
}

void DownloadItemFrame::show_partial(const DownloadTask& t) { _show_sizes(t, QStringLiteral("--")); }

void DownloadItemFrame::destroy() {
    if (frame) {
        frame->hide();
        frame->deleteLater();
        frame = nullptr;
    }
}

void DownloadItemFrame::_on_pause_click() {
    const TaskStatus status = task->status;
    if (status == TaskStatus::downloading || status == TaskStatus::pending) {
        if (on_pause) on_pause(task);
    } else if (status == TaskStatus::paused) {
        if (on_resume) on_resume(task);
    }
}

void DownloadItemFrame::_on_stop_click() {
    if (on_stop) on_stop(task);
}

void DownloadItemFrame::_on_remove_click() {
    if (on_remove) on_remove(task, this);
}

// The formats live Qt-free in common/, shared with the command-line program.
QString DownloadItemFrame::_format_size(std::int64_t size) { return QString::fromStdString(quorlin::format_size(size)); }

QString DownloadItemFrame::_format_speed(double speed) { return QString::fromStdString(quorlin::format_speed(speed)); }

QString DownloadItemFrame::_format_time(double seconds) { return QString::fromStdString(quorlin::format_time(seconds)); }
