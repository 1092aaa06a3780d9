#pragma once

#include <QPointer>
#include <QScrollArea>
#include <functional>
#include <map>
#include <set>
#include <vector>

class QGroupBox;
class QPushButton;
class QVBoxLayout;
class RowsView;

// The "下载列表" section: a column of rows that always span the visible
// width, worked like a list. A row is selected by a click (Ctrl adds or
// takes one away, Shift a range) or with the arrow keys; the list is the
// keyboard's one stop, and its keys (Delete, Space, Return, the menu key)
// and its context menu go to the controller, which acts on the selected
// rows. A model's row carries its files' rows under it, shown while it is
// expanded. The list keeps its scroll position: it moves only when asked
// to bring a row into view, and the wheel moves it by whole rows, so the top
// row is never cut. It decides nothing about downloads. UI thread only.
class DownloadList : public QObject {
public:
    explicit DownloadList(QWidget* parent);

    QGroupBox* group() const { return group_; }
    // The rows' container; it takes the keyboard focus for the list.
    QWidget* download_list_frame = nullptr;
    QScrollArea* scroll_area = nullptr;
    // The list's header: actions on every row at once; the controller
    // connects them and keeps their enabled state.
    QPushButton* resume_all_btn = nullptr;
    QPushButton* pause_all_btn = nullptr;
    QPushButton* clear_finished_btn = nullptr;

    // Places a row below the rows already there, or, with `group_row`, last
    // among that model's files.
    void add_row(QWidget* row, QWidget* group_row = nullptr);
    // A model's row, below the rows there, with room for its files' rows.
    void add_group_row(QWidget* row);
    // Puts `row` where `old_row` is and takes `old_row` out of the list.
    void replace_row(QWidget* old_row, QWidget* row);
    // Takes a row out of the list (a model's row with the place of its
    // files); the selection forgets it. The row itself is the caller's.
    void remove_row(QWidget* row);
    // The same for many at once (a model's files, the selected rows), the
    // keyboard's place worked out once.
    void remove_rows(const std::vector<QWidget*>& rows);

    // A model's row: its files' rows show under it while it is expanded
    // (collapsed when added).
    void set_expanded(QWidget* group_row, bool expanded);
    bool is_expanded(QWidget* group_row) const;
    bool is_group_row(QWidget* row) const;
    QWidget* group_row_of(QWidget* row) const;  // null for a row of its own

    // The rows that show, top to bottom (the files of a collapsed model left out).
    std::vector<QWidget*> rows() const;
    std::vector<QWidget*> selected_rows() const;  // in the list's order
    QWidget* current_row() const { return current_; }
    bool is_selected(QWidget* row) const { return selected_.count(row) > 0; }
    // As a click with these keys held selects.
    void click_row(QWidget* row, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void select_all();
    // Whether any of the row is in the visible part of the list.
    bool is_shown(QWidget* row) const;
    // Scrolls the row into view once the layout has placed it.
    void bring_into_view(QWidget* row);
    void focus_list();

    // What the list's keys, double-clicks and menu ask of the selected rows.
    std::function<void()> on_delete;         // Delete
    std::function<void()> on_toggle;         // Space: pause or continue
    std::function<void()> on_open;           // Return, a double-click on a file's row
    std::function<void(const QPoint& global)> on_menu;
    std::function<void(QWidget* group_row)> on_expanded;  // shown or hidden its files
    // Other rows came into view (scrolled, resized, expanded): their
    // figures may be older than those of the rows that were in view.
    std::function<void()> on_view_changed;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class RowsView;
    void watch(QWidget* row);
    void changed_selection(const std::set<QWidget*>& before);
    void move_current(int steps, Qt::KeyboardModifiers modifiers);
    void move_to(QWidget* row, Qt::KeyboardModifiers modifiers);
    bool key(int key, Qt::KeyboardModifiers modifiers);
    void wheel(int notches);
    // The row's top and height in the container's coordinates.
    QRect row_rect(QWidget* row) const;
    // Paints again the marks around `row` (its selection edge, the
    // keyboard's dashes), which lie just outside it.
    void repaint_marks(QWidget* row) const;
    QWidget* row_at(QWidget* widget) const;  // the list's row a widget is part of
    QVBoxLayout* layout_of(QWidget* row) const;
    void show_pending();
    // Scrolls by whole rows (or not at all) until the row shows whole.
    void show_whole(QWidget* row);

    QGroupBox* group_ = nullptr;
    RowsView* view_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    // A model's row and the container of its files' rows, just below it.
    std::map<QWidget*, QWidget*> members_of_;
    std::map<QWidget*, QWidget*> group_of_;  // a file's row to its model's row
    std::set<QWidget*> selected_;
    QPointer<QWidget> current_;
    QPointer<QWidget> anchor_;  // where a Shift range starts
    int wheel_remainder_ = 0;
    // The row to bring into view once the list settles.
    QPointer<QWidget> pending_view_;
};
