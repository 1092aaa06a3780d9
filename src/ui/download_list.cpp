#include "ui/download_list.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

DownloadList::DownloadList(QWidget* parent) : QObject(parent) {
    // The section's name heads its own line, beside the actions on every
    // row, instead of a frame title above them: the height is the rows'.
    group_ = new QGroupBox(parent);
    auto* layout = new QVBoxLayout(group_);
    layout->setContentsMargins(5, 2, 5, 4);
    layout->setSpacing(2);
    auto* header = new QHBoxLayout();
    header->addWidget(new QLabel(QStringLiteral("下载列表"), group_));
    header->addStretch();
    resume_all_btn = new QPushButton(QStringLiteral("全部继续"), group_);
    resume_all_btn->setToolTip(QStringLiteral("继续所有已暂停的下载"));
    pause_all_btn = new QPushButton(QStringLiteral("全部暂停"), group_);
    pause_all_btn->setToolTip(QStringLiteral("暂停所有正在下载和等待中的下载"));
    clear_finished_btn = new QPushButton(QStringLiteral("清除已完成"), group_);
    clear_finished_btn->setToolTip(QStringLiteral("从列表中移除已完成的下载（文件和下载历史保留）"));
    for (QPushButton* button : {resume_all_btn, pause_all_btn, clear_finished_btn}) {
        button->setFixedHeight(QFontMetrics(button->font()).height() + 6);
        header->addWidget(button);
    }
    layout->addLayout(header);
    scroll_area = new QScrollArea(group_);
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setWidgetResizable(true);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    download_list_frame = new QWidget();
    rows_ = new QVBoxLayout(download_list_frame);
    // 5 pixels left and right of every row, 2 above and below.
    rows_->setContentsMargins(5, 2, 5, 2);
    rows_->setSpacing(4);
    rows_->addStretch();
    scroll_area->setWidget(download_list_frame);
    layout->addWidget(scroll_area);
    scroll_area->viewport()->installEventFilter(this);
    // The list grows after the layout ran; the new row is placed by then.
    connect(scroll_area->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        show_newest_row();
        newest_row_ = nullptr;
    });
}

void DownloadList::show_newest_row() {
    if (!newest_row_) return;
    scroll_area->ensureWidgetVisible(newest_row_, 0, 0);
}

void DownloadList::add_row(QWidget* row) {
    rows_->insertWidget(rows_->count() - 1, row);
    // A new download the user cannot see seems not to have started: bring it
    // into view once the layout has given it its place.
    newest_row_ = row;
    QTimer::singleShot(0, scroll_area, [this] { show_newest_row(); });
}

void DownloadList::replace_row(QWidget* old_row, QWidget* row) {
    const int index = rows_->indexOf(old_row);
    if (index < 0) {
        add_row(row);
        return;
    }
    rows_->removeWidget(old_row);
    rows_->insertWidget(index, row);
    // A download started again is followed as a new one is.
    newest_row_ = row;
    QTimer::singleShot(0, scroll_area, [this] { show_newest_row(); });
}

bool DownloadList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_area->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        // 120 per notch; finer wheels add up to whole notches.
        wheel_remainder_ += wheel->angleDelta().y();
        const int notches = wheel_remainder_ / 120;
        wheel_remainder_ -= notches * 120;
        // A tenth of the view, but never less than a third of a row.
        int row_height = 0;
        for (int i = 0; i < rows_->count() && row_height == 0; ++i)
            if (QWidget* w = rows_->itemAt(i)->widget()) row_height = w->height();
        const int unit = std::max({1, scroll_area->viewport()->height() / 10, (row_height + 2) / 3});
        QScrollBar* bar = scroll_area->verticalScrollBar();
        bar->setValue(bar->value() - notches * unit);
        return true;
    }
    return QObject::eventFilter(watched, event);
}
