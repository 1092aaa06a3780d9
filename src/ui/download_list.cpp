#include "ui/download_list.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

namespace {

// Left of a model's files, so they read as its own.
constexpr int kMemberIndent = 24;
constexpr int kRowGap = 4;

}  // namespace

// The rows' container: paints the selection beneath the rows (they draw no
// background of their own, so it shows through), takes the list's keys and
// opens the menu. Everything it knows is the list's.
class RowsView : public QWidget {
public:
    RowsView(DownloadList* list) : list_(list) {
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(QStringLiteral("下载列表"));
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        QColor edge = palette().color(QPalette::Highlight);
        if (!hasFocus()) edge.setAlpha(120);
        for (QWidget* row : list_->selected_) {
            if (!row->isVisibleTo(this)) continue;
            const QRect area = list_->row_rect(row).adjusted(-2, -2, 1, 1);
            if (!area.adjusted(-2, -2, 2, 2).intersects(event->rect())) continue;
            painter.setPen(QPen(edge, 2));
            painter.drawRect(area);
        }
        if (hasFocus() && list_->current_ && list_->current_->isVisibleTo(this) &&
            !list_->selected_.count(list_->current_)) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DashLine));
            painter.drawRect(list_->row_rect(list_->current_).adjusted(-2, -2, 1, 1));
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (list_->key(event->key(), event->modifiers())) {
            event->accept();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        setFocus(Qt::MouseFocusReason);
        // A press on a row that the row left to its parent (a frame takes
        // no clicks) was the row's own: the row's filter has selected it.
        if (QWidget* child = childAt(event->position().toPoint()); child && list_->row_at(child)) return;
        // Below the rows: nothing is selected, as in a file manager.
        if (event->button() == Qt::LeftButton && !(event->modifiers() & Qt::ControlModifier)) {
            const std::set<QWidget*> before = list_->selected_;
            list_->selected_.clear();
            list_->changed_selection(before);
        }
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        // From the keyboard (the menu key, Shift+F10): at the current row,
        // which it selects first where nothing is, as Space and Delete do.
        QPoint at = event->globalPos();
        if (event->reason() == QContextMenuEvent::Keyboard && list_->current_) {
            if (list_->selected_.empty()) list_->click_row(list_->current_);
            const QRect area = list_->row_rect(list_->current_);
            at = mapToGlobal(QPoint(area.left() + 40, area.top() + area.height() / 2));
        }
        if (list_->on_menu && !list_->selected_.empty()) list_->on_menu(at);
        event->accept();
    }
    void focusInEvent(QFocusEvent* event) override {
        // The keyboard's place, where there is none yet: the first row,
        // marked but not selected (the keys that act select it first).
        if (!list_->current_) {
            const auto rows = list_->rows();
            if (!rows.empty()) list_->current_ = rows.front();
        }
        update();
        QWidget::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        update();
        QWidget::focusOutEvent(event);
    }

private:
    DownloadList* list_;
};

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
    // The list may be squeezed to one row on a small screen; the window's
    // other controls must still fit beside it.
    scroll_area->setMinimumHeight(QFontMetrics(group_->font()).height() * 3);
    view_ = new RowsView(this);
    download_list_frame = view_;
    rows_ = new QVBoxLayout(download_list_frame);
    // 5 pixels left and right of every row, 2 above and below.
    rows_->setContentsMargins(5, 2, 5, 2);
    rows_->setSpacing(kRowGap);
    rows_->addStretch();
    scroll_area->setWidget(download_list_frame);
    layout->addWidget(scroll_area);
    scroll_area->viewport()->installEventFilter(this);
    // The list grows after the layout ran; a row asked for is placed by then.
    QScrollBar* bar = scroll_area->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this] { show_pending(); });
    connect(bar, &QScrollBar::valueChanged, this, [this] {
        if (on_view_changed) on_view_changed();
    });
}

void DownloadList::watch(QWidget* row) {
    row->installEventFilter(this);
    for (QAbstractButton* button : row->findChildren<QAbstractButton*>()) button->installEventFilter(this);
}

void DownloadList::add_row(QWidget* row, QWidget* group_row) {
    if (group_row) {
        auto it = members_of_.find(group_row);
        if (it != members_of_.end()) {
            static_cast<QVBoxLayout*>(it->second->layout())->addWidget(row);
            group_of_[row] = group_row;
            watch(row);
            return;
        }
    }
    rows_->insertWidget(rows_->count() - 1, row);
    watch(row);
}

void DownloadList::add_group_row(QWidget* row) {
    rows_->insertWidget(rows_->count() - 1, row);
    auto* members = new QWidget(view_);
    auto* layout = new QVBoxLayout(members);
    layout->setContentsMargins(kMemberIndent, 0, 0, 0);
    layout->setSpacing(kRowGap);
    members->hide();
    rows_->insertWidget(rows_->count() - 1, members);
    members_of_[row] = members;
    watch(row);
}

QVBoxLayout* DownloadList::layout_of(QWidget* row) const {
    if (auto it = group_of_.find(row); it != group_of_.end()) {
        if (auto m = members_of_.find(it->second); m != members_of_.end())
            return static_cast<QVBoxLayout*>(m->second->layout());
    }
    return rows_;
}

void DownloadList::replace_row(QWidget* old_row, QWidget* row) {
    QVBoxLayout* layout = layout_of(old_row);
    const int index = layout->indexOf(old_row);
    if (index < 0) {
        add_row(row);
        return;
    }
    layout->removeWidget(old_row);
    layout->insertWidget(index, row);
    if (auto it = group_of_.find(old_row); it != group_of_.end()) {
        group_of_[row] = it->second;
        group_of_.erase(old_row);
    }
    watch(row);
    // The same download, started again: it keeps its place in the selection.
    if (selected_.erase(old_row)) selected_.insert(row);
    if (current_ == old_row) current_ = row;
    if (anchor_ == old_row) anchor_ = row;
    view_->update();
}

void DownloadList::remove_row(QWidget* row) { remove_rows({row}); }

void DownloadList::remove_rows(const std::vector<QWidget*>& gone) {
    const std::set<QWidget*> going(gone.begin(), gone.end());
    // A model's files go with its row.
    auto leaves = [&](QWidget* row) {
        if (going.count(row)) return true;
        QWidget* group_row = group_row_of(row);
        return group_row && going.count(group_row) > 0;
    };
    std::erase_if(selected_, leaves);
    const std::set<QWidget*> before = selected_;
    // The keyboard goes on from the row that takes its place, selected and
    // tinted as a click would leave it.
    if (current_ && leaves(current_)) {
        const auto shown = rows();
        auto it = std::find(shown.begin(), shown.end(), current_.data());
        QWidget* next = nullptr;
        if (it != shown.end()) {
            for (auto after = std::next(it); after != shown.end() && !next; ++after)
                if (!leaves(*after)) next = *after;
            for (auto earlier = it; earlier != shown.begin() && !next;) {
                --earlier;
                if (!leaves(*earlier)) next = *earlier;
            }
        }
        current_ = next;
        anchor_ = next;
        if (next) selected_.insert(next);
    }
    // A file's row that goes with its model's row needs no place of its
    // own taken away: its model's goes whole.
    std::set<QWidget*> with_model;
    for (QWidget* row : gone) {
        QWidget* group_row = group_row_of(row);
        if (group_row && going.count(group_row)) with_model.insert(row);
    }
    for (QWidget* row : gone) {
        if (!with_model.count(row)) layout_of(row)->removeWidget(row);
        group_of_.erase(row);
        if (auto it = members_of_.find(row); it != members_of_.end()) {
            QWidget* members = it->second;
            for (QWidget* member : members->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                group_of_.erase(member);
                selected_.erase(member);
                if (with_model.count(member)) continue;
                // A row the caller keeps outlives the place it had.
                member->hide();
                member->setParent(nullptr);
            }
            rows_->removeWidget(members);
            members->deleteLater();
            members_of_.erase(it);
        }
    }
    changed_selection(before);
    view_->update();
}

void DownloadList::set_expanded(QWidget* group_row, bool expanded) {
    auto it = members_of_.find(group_row);
    if (it == members_of_.end() || it->second->isVisibleTo(view_) == expanded) return;
    it->second->setVisible(expanded);
    if (!expanded) {
        // What is hidden cannot stay selected, or be acted on unseen.
        const std::set<QWidget*> before = selected_;
        std::erase_if(selected_, [&](QWidget* row) { return group_row_of(row) == group_row; });
        if (current_ && group_row_of(current_) == group_row) {
            current_ = group_row;
            selected_.insert(group_row);
        }
        changed_selection(before);
    }
    view_->update();
    if (on_expanded) on_expanded(group_row);
    if (on_view_changed) QTimer::singleShot(0, this, [this] { if (on_view_changed) on_view_changed(); });
}

bool DownloadList::is_expanded(QWidget* group_row) const {
    auto it = members_of_.find(group_row);
    return it != members_of_.end() && it->second->isVisibleTo(view_);
}

bool DownloadList::is_group_row(QWidget* row) const { return members_of_.count(row) > 0; }

QWidget* DownloadList::group_row_of(QWidget* row) const {
    auto it = group_of_.find(row);
    return it == group_of_.end() ? nullptr : it->second;
}

std::vector<QWidget*> DownloadList::rows() const {
    std::vector<QWidget*> out;
    std::set<QWidget*> containers;
    for (const auto& [row, members] : members_of_) containers.insert(members);
    for (int i = 0; i < rows_->count(); ++i) {
        QWidget* widget = rows_->itemAt(i)->widget();
        // Hidden by the list itself (a collapsed model's files), not only
        // not shown yet: a row added is shown at the loop's next turn.
        if (!widget || (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))) continue;
        if (!containers.count(widget)) {
            out.push_back(widget);
            continue;
        }
        QLayout* layout = widget->layout();
        for (int j = 0; j < layout->count(); ++j) {
            QWidget* member = layout->itemAt(j)->widget();
            if (member && !(member->isHidden() && member->testAttribute(Qt::WA_WState_ExplicitShowHide)))
                out.push_back(member);
        }
    }
    return out;
}

std::vector<QWidget*> DownloadList::selected_rows() const {
    std::vector<QWidget*> out;
    if (selected_.empty()) return out;
    for (QWidget* row : rows()) {
        if (selected_.count(row)) out.push_back(row);
    }
    return out;
}

QRect DownloadList::row_rect(QWidget* row) const { return QRect(row->mapTo(view_, QPoint(0, 0)), row->size()); }

void DownloadList::repaint_marks(QWidget* row) const { view_->update(row_rect(row).adjusted(-4, -3, 4, 3)); }

QWidget* DownloadList::row_at(QWidget* widget) const {
    for (QWidget* w = widget; w && w != view_; w = w->parentWidget()) {
        if (members_of_.count(w) || group_of_.count(w)) return w;
        if (w->parentWidget() == view_) {
            const bool is_container = std::any_of(members_of_.begin(), members_of_.end(),
                                                  [&](const auto& entry) { return entry.second == w; });
            return is_container ? nullptr : w;
        }
    }
    return nullptr;
}

void DownloadList::changed_selection(const std::set<QWidget*>& before) {
    // Only the rows that changed are painted again. A row's frame paints
    // its own panel over what lies beneath, so a selected one is tinted
    // itself, beside the edge the list draws around it.
    for (QWidget* row : before) {
        if (selected_.count(row)) continue;
        row->setAutoFillBackground(false);
        row->setPalette(QPalette());
        if (row->isVisibleTo(view_)) repaint_marks(row);
    }
    for (QWidget* row : selected_) {
        if (before.count(row)) continue;
        QPalette tinted = view_->palette();
        const QColor window = tinted.color(QPalette::Window);
        const QColor mark = tinted.color(QPalette::Highlight);
        tinted.setColor(QPalette::Window, QColor((window.red() * 3 + mark.red()) / 4, (window.green() * 3 + mark.green()) / 4,
                                                 (window.blue() * 3 + mark.blue()) / 4));
        row->setPalette(tinted);
        row->setAutoFillBackground(true);
        if (row->isVisibleTo(view_)) repaint_marks(row);
    }
}

void DownloadList::click_row(QWidget* row, Qt::KeyboardModifiers modifiers) {
    const std::set<QWidget*> before = selected_;
    QWidget* old_current = current_;
    if (modifiers & Qt::ShiftModifier) {
        const auto shown = rows();
        auto from = std::find(shown.begin(), shown.end(), anchor_ ? anchor_.data() : row);
        auto to = std::find(shown.begin(), shown.end(), row);
        if (from == shown.end()) from = to;
        if (from > to) std::swap(from, to);
        if (!(modifiers & Qt::ControlModifier)) selected_.clear();
        if (to != shown.end()) selected_.insert(from, to + 1);
    } else if (modifiers & Qt::ControlModifier) {
        if (!selected_.erase(row)) selected_.insert(row);
        anchor_ = row;
    } else {
        selected_ = {row};
        anchor_ = row;
    }
    current_ = row;
    changed_selection(before);
    if (old_current && old_current != row) repaint_marks(old_current);
    repaint_marks(row);
}

void DownloadList::select_all() {
    const std::set<QWidget*> before = selected_;
    const auto shown = rows();
    selected_ = std::set<QWidget*>(shown.begin(), shown.end());
    changed_selection(before);
}

void DownloadList::move_to(QWidget* row, Qt::KeyboardModifiers modifiers) {
    if (!row) return;
    if (modifiers & Qt::ControlModifier && !(modifiers & Qt::ShiftModifier)) {
        // Ctrl moves the keyboard's place alone; Ctrl+Space then picks.
        QWidget* old_current = current_;
        current_ = row;
        if (old_current) repaint_marks(old_current);
        repaint_marks(row);
    } else {
        click_row(row, modifiers & Qt::ShiftModifier);
    }
    show_whole(row);
}

void DownloadList::show_whole(QWidget* row) {
    QScrollBar* bar = scroll_area->verticalScrollBar();
    const int margin = rows_->contentsMargins().top();
    const QRect area = row_rect(row);
    const int value = bar->value();
    const int height = scroll_area->viewport()->height();
    if (area.top() - margin < value) {
        bar->setValue(area.top() - margin);
        return;
    }
    if (area.bottom() + margin < value + height) return;
    // Below the view: the list moves down by whole rows until it shows, so
    // the row at the top is never cut.
    for (QWidget* other : rows()) {
        const int top = row_rect(other).top() - margin;
        if (top >= value && area.bottom() + margin < top + height) {
            bar->setValue(top);
            return;
        }
    }
    bar->setValue(area.top() - margin);
}

void DownloadList::move_current(int steps, Qt::KeyboardModifiers modifiers) {
    const auto shown = rows();
    if (shown.empty()) return;
    auto it = std::find(shown.begin(), shown.end(), current_.data());
    long index = it == shown.end() ? (steps > 0 ? -1 : static_cast<long>(shown.size())) : it - shown.begin();
    index = std::clamp<long>(index + steps, 0, static_cast<long>(shown.size()) - 1);
    move_to(shown[static_cast<size_t>(index)], modifiers);
}

bool DownloadList::key(int key, Qt::KeyboardModifiers modifiers) {
    const auto page = [this] {
        const auto shown = rows();
        const int height = shown.empty() ? 1 : std::max(1, shown.front()->height() + kRowGap);
        return std::max(1, scroll_area->viewport()->height() / height - 1);
    };
    switch (key) {
        case Qt::Key_Up: move_current(-1, modifiers); return true;
        case Qt::Key_Down: move_current(1, modifiers); return true;
        case Qt::Key_PageUp: move_current(-page(), modifiers); return true;
        case Qt::Key_PageDown: move_current(page(), modifiers); return true;
        case Qt::Key_Home: move_current(-1000000, modifiers); return true;
        case Qt::Key_End: move_current(1000000, modifiers); return true;
        case Qt::Key_Left:
            if (current_ && is_group_row(current_) && is_expanded(current_)) {
                set_expanded(current_, false);
            } else if (current_ && group_row_of(current_)) {
                move_to(group_row_of(current_), Qt::NoModifier);
            }
            return true;
        case Qt::Key_Right:
            if (current_ && is_group_row(current_) && !is_expanded(current_)) set_expanded(current_, true);
            return true;
        case Qt::Key_A:
            if (!(modifiers & Qt::ControlModifier)) return false;
            select_all();
            return true;
        case Qt::Key_Space:
            if (modifiers & Qt::ControlModifier) {
                if (current_) click_row(current_, Qt::ControlModifier);
                return true;
            }
            if (selected_.empty() && current_) click_row(current_);
            if (on_toggle) on_toggle();
            return true;
        case Qt::Key_Delete:
            if (selected_.empty() && current_) click_row(current_);
            if (on_delete && !selected_.empty()) on_delete();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (selected_.empty() && current_) click_row(current_);
            if (on_open && current_) on_open();
            return true;
        default: return false;
    }
}

void DownloadList::wheel(int notches) {
    QScrollBar* bar = scroll_area->verticalScrollBar();
    const auto shown = rows();
    if (shown.empty() || notches == 0) return;
    const int value = bar->value();
    // The row at the top: the first that reaches below the top edge.
    size_t top = 0;
    while (top < shown.size() && row_rect(shown[top]).bottom() < value) ++top;
    if (top == shown.size()) top = shown.size() - 1;
    const bool cut = row_rect(shown[top]).top() < value;
    // Up by whole rows (a cut top row first shows whole), down likewise.
    long target = static_cast<long>(top) - notches + (notches > 0 && cut ? 1 : 0);
    target = std::clamp<long>(target, 0, static_cast<long>(shown.size()) - 1);
    bar->setValue(row_rect(shown[static_cast<size_t>(target)]).top() - rows_->contentsMargins().top());
}

bool DownloadList::is_shown(QWidget* row) const {
    if (!row->isVisible()) return false;
    const QWidget* viewport = scroll_area->viewport();
    return QRect(row->mapTo(viewport, QPoint(0, 0)), row->size()).intersects(viewport->rect());
}

void DownloadList::bring_into_view(QWidget* row) {
    // The layout places a row at the event loop's next turn (its posted
    // request runs before the timer): the list grows then (rangeChanged) and
    // moves to where the row is; after that turn, no more, so later changes
    // of the list keep its position.
    pending_view_ = row;
    QTimer::singleShot(0, scroll_area, [this] {
        show_pending();
        pending_view_ = nullptr;
    });
}

void DownloadList::show_pending() {
    if (!pending_view_) return;
    show_whole(pending_view_);
}

void DownloadList::focus_list() { view_->setFocus(Qt::OtherFocusReason); }

bool DownloadList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_area->viewport()) {
        if (event->type() == QEvent::Resize && on_view_changed) {
            QTimer::singleShot(0, this, [this] {
                if (on_view_changed) on_view_changed();
            });
        }
        if (event->type() == QEvent::Wheel) {
            auto* wheel_event = static_cast<QWheelEvent*>(event);
            // 120 per notch; finer wheels add up to whole notches.
            wheel_remainder_ += wheel_event->angleDelta().y();
            const int notches = wheel_remainder_ / 120;
            wheel_remainder_ -= notches * 120;
            wheel(notches);
            // The user scrolled: a row asked into view no longer pulls the list back.
            pending_view_ = nullptr;
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
    // Every event of every row passes here (paints too): only a click, a
    // double-click and the menu look further.
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::ContextMenu)
        return QObject::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget) return QObject::eventFilter(watched, event);
    QWidget* row = row_at(widget);
    if (!row) return QObject::eventFilter(watched, event);
    const bool on_button = qobject_cast<QAbstractButton*>(widget) != nullptr;
    switch (type) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // A row's button acts on its row; the row joins the selection
            // only when it was not in it, so a selection survives a click.
            if (on_button || mouse->button() != Qt::LeftButton) {
                if (!selected_.count(row)) {
                    click_row(row);
                } else if (current_ != row) {
                    QWidget* old_current = current_;
                    current_ = row;
                    if (old_current) repaint_marks(old_current);
                    repaint_marks(row);
                }
            } else {
                click_row(row, mouse->modifiers());
            }
            focus_list();
            break;
        }
        case QEvent::MouseButtonDblClick: {
            if (on_button || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) break;
            if (is_group_row(row)) {
                set_expanded(row, !is_expanded(row));
            } else if (on_open) {
                on_open();
            }
            return true;
        }
        case QEvent::ContextMenu: {
            if (!selected_.count(row)) click_row(row);
            focus_list();
            if (on_menu) on_menu(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
        default: break;
    }
    return QObject::eventFilter(watched, event);
}
