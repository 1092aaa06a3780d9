#include "ui/download_item_frame.h"
#include "ui/qt_text.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPainter>
#include <QPushButton>
#include <QEvent>
#include <algorithm>
#include <QVBoxLayout>
#include <cmath>

#include "common/display_format.h"

namespace {

// The bar counts in hundredths of a percent so fractions of a percent show.
constexpr int kBarScale = 100;

}  // namespace

// Fixed widths keep the fields in place while the figures change and line up
// stacked rows. A field is never narrower than the widest text it can show,
// so fonts whose digits are wider than their average character clip nothing.
// Its height is fixed too: a new figure then asks no layout to run again,
// which in a list of a thousand rows would cost the whole list twice a
// second.
QLabel* row_info_label(QWidget* parent, const QString& text, int width_chars, const QString& widest) {
    auto* label = new QLabel(text, parent);
    const QFontMetrics metrics(label->font());
    label->setFixedSize(std::max(chars(label, width_chars), metrics.horizontalAdvance(widest)), metrics.height());
    return label;
}

ElidedLabel* row_status_label(QWidget* parent) {
    auto* label = new ElidedLabel(parent);
    // The free width of the line, one line high: a long reason is cut at
    // its end (the tooltip has it whole) rather than wrapped, since a label
    // that wraps makes every layout pass ask each row for its height.
    label->setMinimumWidth(chars(label, 12));
    label->setFixedHeight(QFontMetrics(label->font()).height());
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return label;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    update();
}

QSize ElidedLabel::sizeHint() const { return minimumSizeHint(); }

QSize ElidedLabel::minimumSizeHint() const { return {minimumWidth(), fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideRight, area.width()));
}

QPushButton* row_button(QWidget* parent, const QString& text) {
    auto* button = new QPushButton(text, parent);
    // A little above the text's height: the style's default padding makes
    // the button line the tallest of the row.
    button->setFixedHeight(QFontMetrics(button->font()).height() + 6);
    // Wide enough for the longest text the button takes ("打开文件夹").
    const int widest = QFontMetrics(button->font()).horizontalAdvance(QStringLiteral("打开文件夹")) + 24;
    button->setFixedWidth(std::max({button->sizeHint().width(), chars(button, 8) + 16, widest}));
    // The list is the keyboard's place: a button that took the focus would
    // hand it on when it turns disabled (停止 to 移除), and the next Space
    // or Return would press whatever came next.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

RowFigures add_row_figures(QWidget* frame, QVBoxLayout* layout) {
    RowFigures figures;
    auto* info = new QHBoxLayout();
    info->setSpacing(10);
    // The status takes the free width; the figures keep their places at
    // the right.
    figures.status = row_status_label(frame);
    figures.size = row_info_label(frame, QString(), 20, QStringLiteral("9999.99 GB / 9999.99 GB"));
    figures.speed = row_info_label(frame, QString(), 15, QStringLiteral("9999.99 MB/s"));
    figures.eta = row_info_label(frame, QString(), 15, QStringLiteral("剩余: 9999h 59m"));
    info->addWidget(figures.status, 1);
    for (QLabel* label : {figures.size, figures.speed, figures.eta}) info->addWidget(label);
    layout->addLayout(info);

    figures.bar = new QProgressBar(frame);
    figures.bar->setRange(0, 100 * kBarScale);
    figures.bar->setTextVisible(false);
    figures.bar->setFixedHeight(6);
    layout->addWidget(figures.bar);
    return figures;
}

void show_bar_percent(QProgressBar* bar, double percent) {
    bar->setValue(static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0) * kBarScale)));
}

namespace {

// Keeps a long file name in the frame's title from widening the row: the
// title is the name elided in the middle to the frame's width.
class TitleElider : public QObject {
public:
    TitleElider(QGroupBox* frame, QString name) : QObject(frame), frame_(frame), name_(std::move(name)) {
        frame->installEventFilter(this);
        elide();
    }
    void set_name(const QString& name) {
        name_ = name;
        elide();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == frame_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange)) elide();
        return QObject::eventFilter(watched, event);
    }

private:
    void elide() {
        const int room = std::max(chars(frame_, 10), frame_->width() - 40);
        const QString title = QFontMetrics(frame_->font()).elidedText(name_, Qt::ElideMiddle, room);
        if (title != frame_->title()) frame_->setTitle(title);
    }
    QGroupBox* frame_;
    QString name_;
};

}  // namespace

QString display_word(TaskStatus status) { return QString::fromUtf8(status_word(status)); }

DownloadItemFrame::DownloadItemFrame(QWidget* parent, std::shared_ptr<DownloadTask> task_arg, TaskCallback pause,
                                     TaskCallback resume, TaskCallback stop, RemoveCallback remove)
    : task(std::move(task_arg)),
      on_pause(std::move(pause)),
      on_resume(std::move(resume)),
      on_stop(std::move(stop)),
      on_remove(std::move(remove)) {
    frame = new QGroupBox(parent);
    // The title is elided to the width the list gives, never the reverse.
    frame->setMinimumWidth(chars(frame, 40));
    title_ = new TitleElider(frame, QString::fromStdString(task->filename));
    // Tight spacing: at 800 pixels of screen at least three rows show
    // beside the history.
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 0, 6, 2);
    layout->setSpacing(2);

    // The figures stay blank until known: "0 B / 0 B" would claim an empty file.
    const RowFigures figures = add_row_figures(frame, layout);
    status_label = figures.status;
    size_label = figures.size;
    speed_label = figures.speed;
    eta_label = figures.eta;
    progress_bar = figures.bar;
    status_label->setText(QStringLiteral("等待中"));
    progress_bar->setValue(0);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(4);
    pause_btn = row_button(frame, QStringLiteral("暂停"));
    pause_btn->setToolTip(QStringLiteral("暂停或继续这个下载"));
    stop_btn = row_button(frame, QStringLiteral("停止"));
    remove_btn = row_button(frame, QStringLiteral("移除"));
    for (QPushButton* button : {pause_btn, stop_btn, remove_btn}) buttons->addWidget(button);
    buttons->addStretch();
    layout->addLayout(buttons);

    _show_tooltip(*task);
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
        show_bar_percent(progress_bar, progress_var);
        size_label->setText(_format_size(done) + QStringLiteral(" / ") + _format_size(total));
    } else if (done > 0 && unknown_total.isEmpty()) {
        // Not running, and the server has not said how large the file is:
        // what is on disk, without a total that looks like a stuck transfer.
        size_label->setText(QStringLiteral("已下载 ") + _format_size(done));
    } else if (done > 0) {
        size_label->setText(_format_size(done) + QStringLiteral(" / ") + unknown_total);
    } else {
        // Neither figure is known yet (a row waiting its turn, or one whose
        // server has not answered).
        size_label->clear();
        progress_var = 0.0;
        progress_bar->setValue(0);
    }
}

void DownloadItemFrame::update_progress(const DownloadTask& t) {
    _show_sizes(t, QStringLiteral("?"));
    _show_rate(t);
}

void DownloadItemFrame::_show_rate(const DownloadTask& t) {
    // While the partial file is read for its SHA-256 nothing arrives, so a
    // speed of 0 and no remaining time would say nothing.
    if (t.status != TaskStatus::downloading || is_hashing_) {
        speed_label->clear();
        eta_label->clear();
        return;
    }
    speed_label->setText(_format_speed(t.speed));
    const double eta = t.eta;
    eta_label->setText(eta > 0 ? QStringLiteral("剩余: ") + _format_time(eta) : QStringLiteral("--"));
}

void DownloadItemFrame::_show_tooltip(const DownloadTask& t) {
    QString tip = QString::fromStdString(t.filename);
    if (t.status == TaskStatus::error) tip += QStringLiteral("\n") + q(status_field_text(t));
    frame->setToolTip(tip);
    status_label->setToolTip(t.status == TaskStatus::error ? q(status_field_text(t)) : QString());
}

void DownloadItemFrame::update_status(const DownloadTask& t, bool is_hashing) {
    // The task's state and outcome decide the field. Only a long hash of the
    // partial file needs a word of its own.
    const TaskStatus status = t.status;
    is_hashing_ = is_hashing && status == TaskStatus::downloading;
    status_label->setText(is_hashing_ ? q(stage_text(t, RunStage::hashing)) : q(status_field_text(t)));
    // A change of state shows the figures the task has now: the total a
    // failed run learnt, or a retry's fresh start, not the last report's.
    _show_sizes(t, status == TaskStatus::downloading ? QStringLiteral("?") : QString());
    // On a change of state the speed and remaining time wait for the next
    // report: the last ones belong to what the row did before.
    if (status != TaskStatus::downloading || is_hashing_ || shown_status_ != TaskStatus::downloading) {
        speed_label->clear();
        eta_label->clear();
    }
    shown_status_ = status;
    _show_tooltip(t);
    if (status != TaskStatus::completed) {
        stop_btn->setText(QStringLiteral("停止"));
        stop_btn->setToolTip(QString());
    }
    // A row that ended has nothing to stop: no button that does nothing.
    stop_btn->setVisible(status != TaskStatus::stopped && status != TaskStatus::error);
    switch (status) {
        case TaskStatus::downloading:
            pause_btn->setText(QStringLiteral("暂停"));
            pause_btn->setToolTip(QStringLiteral("暂停这个下载，稍后可继续"));
            pause_btn->setEnabled(true);
            stop_btn->setEnabled(true);
            break;
        case TaskStatus::paused:
            pause_btn->setText(QStringLiteral("继续"));
            pause_btn->setToolTip(QStringLiteral("从已下载的部分继续"));
            pause_btn->setEnabled(true);
            stop_btn->setEnabled(true);
            break;
        case TaskStatus::completed:
            pause_btn->setText(QStringLiteral("打开文件夹"));
            pause_btn->setToolTip(QStringLiteral("在文件管理器中显示这个文件"));
            pause_btn->setEnabled(static_cast<bool>(on_open_folder));
            stop_btn->setText(QStringLiteral("校验"));
            stop_btn->setToolTip(QStringLiteral("重新读取文件，与下载时记录的 SHA-256 比对"));
            stop_btn->setEnabled(static_cast<bool>(on_verify));
            break;
        case TaskStatus::stopped:
        case TaskStatus::error:
            pause_btn->setText(QStringLiteral("重试"));
            pause_btn->setToolTip(QStringLiteral("从已下载的部分重新开始下载"));
            pause_btn->setEnabled(static_cast<bool>(on_retry));
            stop_btn->setEnabled(false);
            break;
        case TaskStatus::pending:
            // Waiting its turn (a new, resumed or retried download): it can
            // be paused, stopped or removed before it runs.
            pause_btn->setText(QStringLiteral("暂停"));
            pause_btn->setToolTip(QStringLiteral("暂停这个下载，稍后可继续"));
            pause_btn->setEnabled(true);
            stop_btn->setEnabled(true);
            break;
    }
}

void DownloadItemFrame::show_partial(const DownloadTask& t) { _show_sizes(t, QString()); }

void DownloadItemFrame::set_title(const QString& title) { static_cast<TitleElider*>(title_)->set_name(title); }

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
    } else if (status == TaskStatus::error || status == TaskStatus::stopped) {
        if (on_retry) on_retry(task);
    } else if (status == TaskStatus::completed) {
        if (on_open_folder) on_open_folder(task);
    }
}

void DownloadItemFrame::_on_stop_click() {
    if (task->status == TaskStatus::completed) {
        if (on_verify) on_verify(task);
        return;
    }
    if (on_stop) on_stop(task);
}

void DownloadItemFrame::_on_remove_click() {
    if (on_remove) on_remove(task, this);
}

// The formats live Qt-free in common/, shared with the command-line program.
QString DownloadItemFrame::_format_size(std::int64_t size) { return QString::fromStdString(quorlin::format_size(size)); }

QString DownloadItemFrame::_format_speed(double speed) { return QString::fromStdString(quorlin::format_speed(speed)); }

QString DownloadItemFrame::_format_time(double seconds) { return QString::fromStdString(quorlin::format_time(seconds)); }
