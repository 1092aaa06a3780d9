#include "ui/history_panel.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <thread>

#include "common/timestamp.h"
#include "config_manager/config_manager.h"
#include "downloader/failure_reason.h"
#include "downloader/transfer/sha256.h"
#include "downloader/url_text.h"
#include "ui/desktop_host.h"
#include "ui/file_manager.h"
#include "ui/qt_text.h"
#include "ui/ui_poster.h"


namespace {

// Only composes the path and does not look at the disk. A name that is already absolute comes back
// unchanged, as QDir::filePath does.
QString joined(const QString& folder, const QString& name) { return QDir(folder).filePath(name); }

// A message box grows with its longest line, and a path or name has nowhere
// to wrap: past about half a screen it would run off the edge (at 200 % it
// does). Such a line is cut in the middle; the event log keeps it whole.
QString fits_in_box(const QString& text) {
    // Measured in the message box's own font, which can differ from the application's default.
    // With an average character 7 pixels wide, a line gets 420 pixels.
    const QFontMetrics metrics(QApplication::font("QMessageBox"));
    const int room = metrics.averageCharWidth() * 60;
    // Each line is measured by itself, so a long path is cut without costing the lines around it
    // anything. Cutting in the middle keeps both the start of a path and the file's extension.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideMiddle, room);
    return lines.join(QLatin1Char('\n'));
}

// The table asks for its design height, which the window gives it at start;
// its minimum is lower, for a user who drags it smaller.
class HistoryTree : public QTreeWidget {
public:
    using QTreeWidget::QTreeWidget;
    // Stays 0 until the panel's constructor has measured the font and the heading, so it must be
    // set before a layout asks for the size hint.
    int design_height = 0;
    QSize sizeHint() const override { return {QTreeWidget::sizeHint().width(), design_height}; }
};

class ElidingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = index.column() == 0 ? Qt::ElideLeft : Qt::ElideMiddle;
    }
};

// The record's own address, which a double-click puts back as it was typed.
constexpr int kAddressRole = Qt::UserRole;
// Stored on column 0, while the address is stored on column 1; a reader has to use the same pair
// of column and role or it gets an empty value.
constexpr int kFolderRole = Qt::UserRole + 1;

}  // namespace

HistoryPanel::HistoryPanel(QWidget* parent, QWidget* window, ConfigManager& config, DesktopHost& host, LogFn log,
                           FillAddressFn fill_address, std::function<void()> show_log_window)
    : QObject(parent),
      window_(window),
      config_(config),
      host_(host),
      log_(std::move(log)),
      fill_address_(std::move(fill_address)),
      poster_(std::make_shared<UiPoster>(this)) {
    group_ = new QGroupBox(QStringLiteral("下载历史"), parent);
    auto* layout = new QHBoxLayout(group_);
    layout->setContentsMargins(5, 2, 5, 4);

    auto* tree = new HistoryTree(group_);
    history_tree = tree;
    history_tree->setColumnCount(4);
    history_tree->setHeaderLabels({QStringLiteral("文件名"), QStringLiteral("URL"), QStringLiteral("状态"),
                                   QStringLiteral("时间")});
    history_tree->setRootIsDecorated(false);
    history_tree->setItemsExpandable(false);
    history_tree->setUniformRowHeights(true);
    history_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A model's files share their start ("org/m/model-0000…"): the name is
    // cut at its front, so three shards still read apart; an address keeps
    // its host and its end.
    history_tree->setItemDelegate(new ElidingDelegate(history_tree));
    history_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const int widths[] = {200, 400, 60, 120};
    for (int column = 0; column < 4; ++column) history_tree->setColumnWidth(column, widths[column]);
    // Eight rows by default; dragged smaller, at least two stay.
    const int row_height = QFontMetrics(history_tree->font()).height() + 6;
    const int heading = history_tree->header()->sizeHint().height();
    history_tree->setMinimumHeight(row_height * 2 + heading);
    tree->design_height = row_height * 8 + heading;
    history_tree->viewport()->installEventFilter(this);
    history_tree->header()->viewport()->installEventFilter(this);
    layout->addWidget(history_tree, 1);

    auto* buttons = new QVBoxLayout();
    buttons->setContentsMargins(10, 0, 0, 0);
    buttons->setSpacing(4);
    refresh_btn = new QPushButton(QStringLiteral("刷新"), group_);
    clear_btn = new QPushButton(QStringLiteral("清空历史"), group_);
    log_btn = new QPushButton(QStringLiteral("日志"), group_);
    const int width = QFontMetrics(refresh_btn->font()).averageCharWidth() * 12 + 16;
    for (QPushButton* button : {refresh_btn, clear_btn, log_btn}) {
        button->setFixedWidth(width);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    layout->addLayout(buttons);

    connect(refresh_btn, &QPushButton::clicked, this, [this] { _load_history(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { _clear_history(); });
    connect(log_btn, &QPushButton::clicked, this, [f = std::move(show_log_window)] { f(); });

    history_context_menu = new QMenu(window_);
    history_context_menu->setTearOffEnabled(false);
    // The menu hides before its action runs: the target is dropped only
    // once that action is done.
    connect(history_context_menu, &QMenu::aboutToHide, this,
            [this] { QTimer::singleShot(0, this, [this] { menu_target_.reset(); }); });
    history_context_menu->addAction(QStringLiteral("打开所在文件夹"), this, [this] { _open_history_file_location(); });
    history_context_menu->addAction(QStringLiteral("计算 SHA-256"), this, [this] { _compute_history_file_sha256(); });
    history_context_menu->addAction(QStringLiteral("删除记录"), this, [this] { _delete_history_item(); });
}

void HistoryPanel::set_compact(bool compact) {
    auto* tree = static_cast<HistoryTree*>(history_tree);
    const int row_height = QFontMetrics(history_tree->font()).height() + 6;
    tree->design_height = row_height * (compact ? 3 : 8) + history_tree->header()->sizeHint().height();
    tree->updateGeometry();
}

// The posted results call back into the panel, so the poster is detached before the threads are
// joined: a hash that ends during the join must not reach a half-destroyed panel. The join comes
// while the members still exist.
HistoryPanel::~HistoryPanel() {
    poster_->detach();
    hashers_.stop_and_join();
}

// Returning true keeps the event from the table. Only presses and double-clicks are looked at; a
// left press on a row goes on to the table, which does the selecting.
bool HistoryPanel::eventFilter(QObject* watched, QEvent* event) {
    const bool on_rows = watched == history_tree->viewport();
    const bool on_headings = watched == history_tree->header()->viewport();
    if (!on_rows && !on_headings) return QObject::eventFilter(watched, event);
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick) {
        return QObject::eventFilter(watched, event);
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint pos = mouse->position().toPoint();
    if (on_rows && event->type() == QEvent::MouseButtonPress) {
        // The press is swallowed even when it lands below the rows and no menu opens, so the
        // table's own handling never changes the selection here.
        if (mouse->button() == Qt::RightButton || mouse->button() == Qt::MiddleButton) {
            _show_history_context_menu(pos);
            return true;
        }
        // The table would clear the selection on a press below the rows, and
        // the double-click that follows could then no longer act on it.
        if (mouse->button() == Qt::LeftButton && !history_tree->itemAt(QPoint(1, pos.y()))) return true;
    }
    if (event->type() == QEvent::MouseButtonDblClick && mouse->button() == Qt::LeftButton) {
        // On a row, its first press has already selected it; elsewhere the
        // selection is what the double-click acts on.
        _on_history_double_click();
        // Swallowed only below the rows, where the table would otherwise act on the empty area. On
        // a row or on the headings the table still gets the double-click after the address is
        // filled in.
        return on_rows && !history_tree->itemAt(QPoint(1, pos.y()));
    }
    return QObject::eventFilter(watched, event);
}

// A status without a label here is shown as it is stored, so an unfamiliar one stays visible
// instead of leaving the cell blank.
QString HistoryPanel::status_map(const std::string& status) {
    if (status == "downloading") return QStringLiteral("下载中");
    if (status == "paused") return QStringLiteral("已暂停");
    if (status == "completed") return QStringLiteral("完成");
    if (status == "stopped") return QStringLiteral("已停止");
    if (status == "error") return QStringLiteral("错误");
    if (status == "removed") return QStringLiteral("已移除");
    return q(status);
}

// Text that does not parse is cut to 16 characters, the length of "2024-05-06 07:08", so a
// timestamp of that shape would still end at the minute. An empty one gives an empty cell.
QString HistoryPanel::time_text(const std::string& timestamp) {
    if (timestamp.empty()) return {};
    if (const auto parsed = quorlin::parse_timestamp(timestamp)) return q(quorlin::format_minutes(parsed->time));
    return q(timestamp).left(16);
}

void HistoryPanel::_load_history() {
    // The rows are made anew: the record selected before stays selected,
    // wherever its new time sorts it.
    const Target selected{selected_filename(), selected_folder()};
    // This deletes the items, so pointers to rows do not survive a reload; that is why the
    // selection was taken as strings first. Of several selected rows, only the first is
    // remembered.
    history_tree->clear();
    // A local copy, so the reversing and sorting below leave the store's order alone.
    auto history = config_.get_download_history();
    // Newest first by time; records of equal time keep newest-added first.
    std::reverse(history.begin(), history.end());
    // The stable sort keeps the reversed order among equal times. Stored as A 10:00, B 12:00, C
    // 10:00, the records are reversed to C, B, A and end up as B, C, A. Those whose time does not
    // parse come after all dated ones and count as equal to each other, which keeps the comparison
    // consistent.
    std::stable_sort(history.begin(), history.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
        const auto ta = quorlin::parse_timestamp(a.timestamp);
        const auto tb = quorlin::parse_timestamp(b.timestamp);
        if (!ta || !tb) return ta.has_value() && !tb.has_value();
        return ta->time > tb->time;
    });
    for (const HistoryRecord& record : history) {
        // Addresses are shown readable: "%E6%A8%A1" as the characters it encodes.
        const QString shown = q(quorlin::percent_decode_utf8(record.url));
        auto* item = new QTreeWidgetItem(history_tree,
                                         {q(record.filename), shown, status_map(record.status),
                                          time_text(record.timestamp)});
        // The column shows decoded text, from which the original escapes cannot be recovered, so
        // the address is kept here unchanged for the double-click.
        item->setData(1, kAddressRole, q(record.url));
        // Two files of one name in two folders are two records: the row
        // knows which one it shows.
        item->setData(0, kFolderRole, q(record.save_path));
        item->setToolTip(0, record.save_path.empty() ? q(record.filename) : joined(q(record.save_path), q(record.filename)));
        item->setToolTip(1, shown);
        // Name and folder must both match, since the name alone could pick the record of another
        // folder. An empty name means nothing was selected before, and then no row is made
        // current.
        if (!selected.filename.isEmpty() && item->text(0) == selected.filename &&
            q(record.save_path) == selected.folder) {
            history_tree->setCurrentItem(item);
        }
    }
}

// Returns copies, so an action can go on using them after a dialog or a reload has replaced the
// rows. An empty filename means there is no record to act on, and the callers return at once.
HistoryPanel::Target HistoryPanel::target() const {
    if (menu_target_) return *menu_target_;
    return {selected_filename(), selected_folder()};
}

// Takes the first selected item, as selected_filename() does, so the two together describe one
// record even when several rows are selected.
QString HistoryPanel::selected_folder() const {
    const auto selected = history_tree->selectedItems();
    if (selected.isEmpty()) return {};
    return selected.first()->data(0, kFolderRole).toString();
}

QString HistoryPanel::selected_filename() const {
    const auto selected = history_tree->selectedItems();
    if (selected.isEmpty()) return {};
    return selected.first()->text(0);
}

// Acts on the selection and not on the place clicked, so it also works from the headings and from
// the empty area. With several rows selected, the first one counts.
void HistoryPanel::_on_history_double_click() {
    const auto selected = history_tree->selectedItems();
    if (selected.isEmpty()) return;
    const QString filename = selected.first()->text(0);
    fill_address_(selected.first()->data(1, kAddressRole).toString(), filename);
    log_(QStringLiteral("从历史记录加载: %1").arg(filename));
}

void HistoryPanel::_show_history_context_menu(const QPoint& pos) {
    // Looks one pixel from the left edge, so only the height of the press matters: a press to the
    // right of the last column still finds its row.
    QTreeWidgetItem* item = history_tree->itemAt(QPoint(1, pos.y()));
    if (!item) return;
    // The menu is about a single record, so a selection of several rows is reduced to the one
    // under the pointer.
    history_tree->clearSelection();
    history_tree->setCurrentItem(item);
    item->setSelected(true);
    // Must be set before the menu opens: popup() returns at once, and the chosen action runs
    // later, when the row itself may be gone.
    menu_target_ = Target{item->text(0), item->data(0, kFolderRole).toString()};
    history_context_menu->popup(history_tree->viewport()->mapToGlobal(pos));
}

void HistoryPanel::_clear_history() {
    if (!host_.question(window_, QStringLiteral("确认"), QStringLiteral("确定要清空所有下载历史记录吗？"))) return;
    config_.clear_download_history();
    _load_history();
    log_(QStringLiteral("已清空下载历史记录"));
}

// The record is fixed before the question is asked, so the answer applies to the name the user was
// shown even if the table changes meanwhile.
void HistoryPanel::_delete_history_item() {
    const Target about = target();
    const QString& filename = about.filename;
    const QString& folder = about.folder;
    if (filename.isEmpty()) return;
    if (!host_.question(window_, QStringLiteral("确认删除"),
                        QStringLiteral("确定要删除历史记录:\n%1\n\n注意：这只会删除历史记录，不会删除实际文件。")
                            .arg(filename))) {
        return;
    }
    // The folder goes along because the name can occur in several folders. Both arguments are
    // strings, so swapping them would still compile and would look for the wrong record.
    config_.remove_download_history(folder.toStdString(), filename.toStdString());
    _load_history();
    log_(QStringLiteral("已删除历史记录: %1").arg(filename));
}

// A record with a folder is looked for only there. One without is searched for in the folders of
// records with the same name, then the default folder, the unfinished downloads and the current
// directory, each later place being tried only while nothing is found.
void HistoryPanel::_open_history_file_location() {
    const Target about = target();
    const QString& filename = about.filename;
    const QString& folder = about.folder;
    if (filename.isEmpty()) return;
    // The record's own folder names the one file it speaks for.
    if (!folder.isEmpty()) {
        const QString candidate = joined(folder, filename);
        log_(QStringLiteral("检查记录路径: %1").arg(candidate));
        if (QFileInfo::exists(candidate)) {
            log_(QStringLiteral("记录路径存在: %1").arg(candidate));
            show_file(candidate);
            return;
        }
        log_(QStringLiteral("文件不存在: %1").arg(candidate));
        host_.information(window_, QStringLiteral("提示"), QStringLiteral("文件不存在:\n%1").arg(fits_in_box(candidate)));
        return;
    }
    const auto history = config_.get_download_history();
    // The target can outlive its record, for example when the history was cleared while the menu
    // was open. Then nothing is searched or reported.
    const bool known = std::any_of(history.begin(), history.end(),
                                   [&](const HistoryRecord& r) { return q(r.filename) == filename; });
    if (!known) return;

    QString found;
    for (const HistoryRecord& record : history) {
        if (q(record.filename) != filename || record.save_path.empty()) continue;
        const QString candidate = joined(q(record.save_path), filename);
        log_(QStringLiteral("检查记录路径: %1").arg(candidate));
        if (QFileInfo::exists(candidate)) {
            log_(QStringLiteral("记录路径存在: %1").arg(candidate));
            found = candidate;
        }
    }
    // Asking for the default folder can throw. The failure is logged and the search goes on, since
    // the remaining places do not depend on that folder.
    if (found.isEmpty()) try {
        const QString candidate = joined(q(config_.get_download_path()), filename);
        log_(QStringLiteral("检查默认路径: %1").arg(candidate));
        if (QFileInfo::exists(candidate)) {
            log_(QStringLiteral("默认路径存在: %1").arg(candidate));
            found = candidate;
        }
    } catch (const std::exception& e) {
        log_(QStringLiteral("无法创建下载文件夹: %1").arg(QString::fromStdString(failed_outcome(e).reason)));
    }
    if (found.isEmpty()) {
        log_(QStringLiteral("在未完成下载中查找: %1").arg(filename));
        for (const auto& record : config_.get_unfinished_downloads()) {
            if (q(record.filename) != filename) continue;
            const QString candidate = joined(q(record.save_path), filename);
            log_(QStringLiteral("检查未完成路径: %1").arg(candidate));
            if (QFileInfo::exists(candidate)) {
                log_(QStringLiteral("未完成路径存在: %1").arg(candidate));
                found = candidate;
                break;
            }
        }
    }
    if (found.isEmpty()) {
        const QString candidate = joined(QDir::currentPath(), filename);
        log_(QStringLiteral("检查当前目录: %1").arg(candidate));
        if (QFileInfo::exists(candidate)) {
            log_(QStringLiteral("当前目录存在: %1").arg(candidate));
            found = candidate;
        }
    }
    // The file is checked again, as it may have disappeared since it was found.
    if (found.isEmpty() || !QFileInfo::exists(found)) {
        log_(QStringLiteral("文件不存在: %1").arg(filename));
        host_.information(window_, QStringLiteral("提示"), QStringLiteral("文件不存在:\n%1").arg(fits_in_box(filename)));
        return;
    }

    show_file(found);
}

void HistoryPanel::show_file(const QString& found) {
    // Made absolute and cleaned first, so a path found through the current directory also works in
    // another program. On Windows "C:/d/../e/a.bin" becomes "C:\e\a.bin".
    const QString path = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(found).absoluteFilePath()));
    // Needed only for the fallback, and captured by value there because the answer can arrive
    // after this method has returned.
    const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
    log_(QStringLiteral("打开文件位置: %1").arg(path));
    const FileManagerCommand command = file_manager_command(path);
    log_(QStringLiteral("执行命令: %1").arg(command.display));
    // A desktop without the file manager's D-Bus service fails only after the
    // program has started, so the fallback waits for its answer.
    host_.run_program(this, command.program, command.arguments, [this, folder](bool ok, const QString& error) {
        if (ok) return;
        log_(QStringLiteral("打开文件夹失败: %1").arg(error));
        log_(QStringLiteral("尝试打开文件夹: %1").arg(folder));
        QString second;
        if (host_.open_folder(folder, &second)) return;
        log_(QStringLiteral("打开文件夹失败: %1").arg(second));
        // The system's own words (a D-Bus error, in English) stay in the
        // event log; the user needs the folder, to open it by hand.
        if (host_.information_with_action(window_, QStringLiteral("提示"),
                                          QStringLiteral("没有文件管理器响应，无法打开文件所在的文件夹。\n"
                                                         "可以复制下面的路径，在文件管理器中手动打开:\n\n%1")
                                              .arg(fits_in_box(folder)),
                                          QStringLiteral("复制路径"))) {
            // The box may show the folder cut in the middle, but the clipboard gets the whole
            // path.
            host_.set_clipboard_text(folder);
        }
    });
}

// A given folder is final: if the file is not there, the result is empty and no other place is
// tried. isFile() also turns down a directory of that name, which could not be hashed.
QString HistoryPanel::locate_file(const QString& filename, const QString& folder) const {
    if (!folder.isEmpty()) return QFileInfo(joined(folder, filename)).isFile() ? joined(folder, filename) : QString();
    // The places are collected in order of preference and tested only at the end, so the order of
    // the appends decides which file wins.
    QStringList candidates;
    for (const HistoryRecord& record : config_.get_download_history())
        if (q(record.filename) == filename && !record.save_path.empty())
            candidates << joined(q(record.save_path), filename);
    try {
        candidates << joined(q(config_.get_download_path()), filename);
    } catch (const std::exception&) {
        // No default folder: the other places may still hold the file.
    }
    for (const auto& record : config_.get_unfinished_downloads())
        if (q(record.filename) == filename) candidates << joined(q(record.save_path), filename);
    candidates << joined(QDir::currentPath(), filename);
    for (const QString& candidate : candidates)
        if (QFileInfo(candidate).isFile()) return candidate;
    return {};
}

void HistoryPanel::_compute_history_file_sha256() {
    const Target about = target();
    const QString& filename = about.filename;
    const QString& folder = about.folder;
    if (filename.isEmpty()) return;
    const QString path = locate_file(filename, folder);
    if (path.isEmpty()) {
        log_(QStringLiteral("文件不存在: %1").arg(filename));
        host_.information(window_, QStringLiteral("提示"), QStringLiteral("文件不存在:\n%1").arg(fits_in_box(filename)));
        return;
    }
    log_(QStringLiteral("正在计算 SHA-256: %1").arg(path));
    // Many GiB take seconds: the busy cursor says it is working meanwhile.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    // A file of many GiB takes seconds: the window must not wait for it.
    hashers_.spawn([poster = poster_, this, path = path.toStdString(), filename](const std::function<bool()>& keep_going) {
        // A finished hash sets hex and a failure sets error; a hash stopped through keep_going
        // leaves both empty. Exceptions are caught here because one leaving the thread would end
        // the program.
        std::string hex;
        std::string error;
        try {
            Sha256 hash;
            if (hash.update_from_file(path, -1, keep_going)) hex = hash.hex();
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Runs only while the panel exists: it is the poster's context.
        poster->post([this, filename, hex, error] {
            // Restored before the box opens, or the busy cursor would stay over it. Override
            // cursors are stacked, so with two hashes running it stays busy until both have
            // reported.
            QApplication::restoreOverrideCursor();
            show_sha256(filename, q(hex), q(error));
        });
    });
}

void HistoryPanel::show_sha256(const QString& filename, const QString& hex, const QString& error) {
    if (!error.isEmpty()) {
        log_(QStringLiteral("计算 SHA-256 失败: %1 - %2").arg(filename, error));
        host_.error(window_, QStringLiteral("错误"), QStringLiteral("计算 SHA-256 失败:\n%1").arg(error));
        return;
    }
    log_(QStringLiteral("SHA-256: %1 %2").arg(filename, hex));
    if (host_.information_with_action(window_, QStringLiteral("SHA-256"), QStringLiteral("%1\n\n%2").arg(filename, hex),
                                      QStringLiteral("复制"))) {
        // Only the digest is copied, without the file name shown above it, so it can be pasted
        // straight into a comparison.
        host_.set_clipboard_text(hex);
    }
}
