#pragma once

#include <QPointer>
#include <QScrollArea>

class QGroupBox;
class QPushButton;
class QVBoxLayout;

// The "下载列表" section: a scrolling column of rows that always span the
// visible width. One notch of the wheel scrolls one unit (a tenth of the
// visible height, at least a third of a row) while the pointer is over the list.
class DownloadList : public QObject {
public:
    explicit DownloadList(QWidget* parent);

    QGroupBox* group() const { return group_; }
    QWidget* download_list_frame = nullptr;
    QScrollArea* scroll_area = nullptr;
    // The list's header: actions on every row at once; the controller
    // connects them and keeps their enabled state.
    QPushButton* resume_all_btn = nullptr;
    QPushButton* pause_all_btn = nullptr;
    QPushButton* clear_finished_btn = nullptr;

    // Places a row below the rows already there.
    void add_row(QWidget* row);
    // Puts `row` where `old_row` is and takes `old_row` out of the list.
    void replace_row(QWidget* old_row, QWidget* row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QGroupBox* group_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    int wheel_remainder_ = 0;
    // The row added last, kept in view until the list settles.
    QPointer<QWidget> newest_row_;
    void show_newest_row();
};
