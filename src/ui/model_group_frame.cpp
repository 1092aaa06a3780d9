#include "ui/model_group_frame.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "common/display_format.h"
#include "ui/download_item_frame.h"
#include "ui/qt_text.h"

namespace {

QString files_done(const GroupFigures& g) {
    return QStringLiteral("%1/%2 个文件完成").arg(g.completed).arg(g.files);
}

}  // namespace

ModelGroupFrame::ModelGroupFrame(QWidget* parent, const QString& title) {
    frame = new QGroupBox(QStringLiteral("模型 %1").arg(title), parent);
    frame->setMinimumWidth(chars(frame, 40));
    frame->setToolTip(QStringLiteral("模型 %1 的全部文件：暂停、继续和移除作用于整个模型").arg(title));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 0, 6, 2);
    layout->setSpacing(2);

    const RowFigures figures = add_row_figures(frame, layout);
    status_label = figures.status;
    size_label = figures.size;
    speed_label = figures.speed;
    eta_label = figures.eta;
    progress_bar = figures.bar;

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(4);
    pause_btn = row_button(frame, QStringLiteral("暂停"));
    stop_btn = row_button(frame, QStringLiteral("停止"));
    stop_btn->setToolTip(QStringLiteral("停止这个模型所有未完成的文件"));
    remove_btn = row_button(frame, QStringLiteral("移除"));
    remove_btn->setToolTip(QStringLiteral("从列表中移除整个模型（未完成的文件删除，已完成的保留）"));
    expand_btn = row_button(frame, QStringLiteral("展开"));
    for (QPushButton* button : {pause_btn, stop_btn, remove_btn}) buttons->addWidget(button);
    buttons->addStretch();
    buttons->addWidget(expand_btn);
    layout->addLayout(buttons);

    QObject::connect(pause_btn, &QPushButton::clicked, frame, [this] { _on_pause_click(); });
    QObject::connect(stop_btn, &QPushButton::clicked, frame, [this] { _on_stop_click(); });
    QObject::connect(remove_btn, &QPushButton::clicked, frame, [this] {
        if (on_remove) on_remove();
    });
    QObject::connect(expand_btn, &QPushButton::clicked, frame, [this] {
        if (on_expand) on_expand();
    });
    show_expanded(false);
}

void ModelGroupFrame::show_expanded(bool expanded) {
    expanded_ = expanded;
    expand_btn->setText(expanded ? QStringLiteral("收起") : QStringLiteral("展开"));
    expand_btn->setToolTip(expanded ? QStringLiteral("隐藏这个模型的 %1 个文件").arg(figures_.files)
                                    : QStringLiteral("显示这个模型的 %1 个文件").arg(figures_.files));
}

void ModelGroupFrame::show_figures(const GroupFigures& g) {
    figures_ = g;
    QString state = QString::fromUtf8(status_word(g.state));
    switch (g.state) {
        case TaskStatus::error:
            state += QStringLiteral("　%1 个文件失败，%2").arg(g.failed).arg(files_done(g));
            break;
        case TaskStatus::completed: state += QStringLiteral("　%1 个文件").arg(g.files); break;
        default:
            state += QStringLiteral("　") + files_done(g);
            // A file that failed is said while the others still run or wait.
            if (g.failed > 0) state += QStringLiteral("，%1 个失败").arg(g.failed);
            break;
    }
    status_label->setText(state);
    if (g.total > 0) {
        show_bar_percent(progress_bar, static_cast<double>(g.done) / static_cast<double>(g.total) * 100);
    } else {
        progress_bar->setValue(0);
    }
    const QString done = q(quorlin::format_size(g.done));
    if (g.total_known && g.total > 0) {
        size_label->setText(done + QStringLiteral(" / ") + q(quorlin::format_size(g.total)));
    } else if (g.done > 0) {
        size_label->setText(done + QStringLiteral(" / ?"));
    } else {
        size_label->clear();
    }
    if (g.state == TaskStatus::downloading) {
        speed_label->setText(q(quorlin::format_speed(g.speed)));
        eta_label->setText(g.eta > 0 ? QStringLiteral("剩余: ") + q(quorlin::format_time(g.eta)) : QStringLiteral("--"));
    } else {
        speed_label->clear();
        eta_label->clear();
    }
    switch (g.state) {
        case TaskStatus::downloading:
        case TaskStatus::pending:
            pause_btn->setText(QStringLiteral("暂停"));
            pause_btn->setToolTip(QStringLiteral("暂停这个模型所有正在下载和等待中的文件"));
            break;
        case TaskStatus::paused:
            pause_btn->setText(QStringLiteral("继续"));
            pause_btn->setToolTip(QStringLiteral("继续这个模型已暂停的文件"));
            break;
        case TaskStatus::error:
        case TaskStatus::stopped:
            pause_btn->setText(QStringLiteral("重试"));
            pause_btn->setToolTip(QStringLiteral("重新下载失败或已停止的文件"));
            break;
        case TaskStatus::completed:
            pause_btn->setText(QStringLiteral("打开文件夹"));
            pause_btn->setToolTip(QStringLiteral("在文件管理器中打开这个模型的文件夹"));
            break;
    }
    if (g.state == TaskStatus::completed) {
        stop_btn->setText(QStringLiteral("校验"));
        stop_btn->setToolTip(QStringLiteral("重新读取这个模型的全部文件，与记录的 SHA-256 比对"));
        stop_btn->setVisible(true);
    } else {
        stop_btn->setText(QStringLiteral("停止"));
        stop_btn->setToolTip(QStringLiteral("停止这个模型所有未完成的文件"));
        // Something to stop while any file is not yet ended.
        stop_btn->setVisible(g.running + g.waiting + g.paused > 0);
    }
    show_expanded(expanded_);
}

void ModelGroupFrame::_on_pause_click() {
    switch (figures_.state) {
        case TaskStatus::downloading:
        case TaskStatus::pending:
            if (on_pause) on_pause();
            break;
        case TaskStatus::paused:
            if (on_resume) on_resume();
            break;
        case TaskStatus::error:
        case TaskStatus::stopped:
            if (on_retry) on_retry();
            break;
        case TaskStatus::completed:
            if (on_open_folder) on_open_folder();
            break;
    }
}

void ModelGroupFrame::_on_stop_click() {
    if (figures_.state == TaskStatus::completed) {
        if (on_verify) on_verify();
    } else if (on_stop) {
        on_stop();
    }
}

void ModelGroupFrame::destroy() {
    if (frame) {
        frame->hide();
        frame->deleteLater();
        frame = nullptr;
    }
}
