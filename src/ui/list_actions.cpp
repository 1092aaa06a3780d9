// The controller's list as a list: a model's row over its files' rows, the
// selected rows' actions (keys, menu), the question before a removal that
// would delete data, and the status line. What each action does to a
// download is the owner's; this only says which downloads.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/display_format.h"
#include "downloader/transfer/free_space.h"
#include "session/download_book.h"
#include "session/download_groups.h"
#include "ui/desktop_host.h"
#include "ui/download_item_frame.h"
#include "ui/download_list.h"
#include "ui/history_panel.h"
#include "ui/model_group_frame.h"
#include "ui/qt_text.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/ui_poster.h"

namespace {

bool is_running_or_waiting(TaskStatus status) {
    return status == TaskStatus::downloading || status == TaskStatus::pending;
}

}  // namespace

ModelGroupFrame* QuorlinDownloaderUI::_add_group_row(const DownloadGroup& group) {
    auto it = group_rows_.find(group.key);
    if (it == group_rows_.end()) {
        GroupRow row;
        row.frame = std::make_unique<ModelGroupFrame>(download_list->download_list_frame, q(group.title));
        row.title = group.title;
        row.folder = group.key;
        ModelGroupFrame* frame = row.frame.get();
        const std::string key = group.key;
        frame->on_pause = [this, key] { _pause_tasks(_group_tasks(key)); };
        frame->on_resume = [this, key] { _resume_tasks(_group_tasks(key)); };
        frame->on_retry = [this, key] { _retry_tasks(_group_tasks(key)); };
        frame->on_stop = [this, key] { _stop_tasks(_group_tasks(key)); };
        frame->on_remove = [this, key] {
            const GroupRow& group_row = group_rows_.at(key);
            _remove_tasks(_group_tasks(key),
                          QStringLiteral("模型 %1 的 %2 个文件").arg(q(group_row.title)).arg(group_row.paths.size()), false);
        };
        frame->on_open_folder = [this, key] { history->show_file(q(group_rows_.at(key).folder)); };
        frame->on_verify = [this, key] { _verify_group(key); };
        frame->on_expand = [this, key] {
            QWidget* f = group_rows_.at(key).frame->frame;
            download_list->set_expanded(f, !download_list->is_expanded(f));
        };
        download_list->add_group_row(frame->frame);
        key_of_frame_[frame->frame] = key;
        it = group_rows_.emplace(key, std::move(row)).first;
    }
    // The owner's list looked at once, not once per file of the model.
    std::unordered_map<std::string, std::shared_ptr<DownloadTask>> listed;
    for (const auto& task : manager_->tasks()) listed.emplace(task->filepath, task);
    for (const GroupMember& member : group.members) {
        const std::string path = group.path_of(member);
        it->second.listed[path] = member.listed_size;
        const auto found = listed.find(path);
        if (found == listed.end()) continue;
        const auto& task = found->second;
        if (!row_of(task) || group_of_path_.find(path) == group_of_path_.end())
            _add_download_item(task, group.key)->show_partial(*task);
    }
    _refresh_group(group.key);
    _update_list_actions();
    return it->second.frame.get();
}

std::vector<std::shared_ptr<DownloadTask>> QuorlinDownloaderUI::_group_tasks(const std::string& key) const {
    std::vector<std::shared_ptr<DownloadTask>> out;
    auto group = group_rows_.find(key);
    if (group == group_rows_.end()) return out;
    for (const std::string& path : group->second.paths) {
        if (auto it = download_items.find(path); it != download_items.end()) out.push_back(it->second->task);
    }
    return out;
}

void QuorlinDownloaderUI::_refresh_group(const std::string& key) {
    auto group = group_rows_.find(key);
    if (group == group_rows_.end()) return;
    std::vector<MemberFigures> members;
    for (const std::string& path : group->second.paths) {
        auto it = download_items.find(path);
        if (it == download_items.end()) continue;
        const auto listed = group->second.listed.find(path);
        members.push_back(member_figures(*it->second->task, listed == group->second.listed.end() ? 0 : listed->second));
    }
    group->second.frame->show_figures(group_figures(members));
}

ModelGroupFrame* QuorlinDownloaderUI::group_item(const std::string& title) const {
    for (const auto& [key, group] : group_rows_) {
        if (group.title == title) return group.frame.get();
    }
    return nullptr;
}

void QuorlinDownloaderUI::_drop_row(const std::shared_ptr<DownloadTask>& task) { _drop_rows({task}); }

void QuorlinDownloaderUI::_drop_rows(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    // Many at once (a model of thousands of files): each list is gone over
    // once, the list takes the rows out in one step, and each model's row
    // is brought up to date once, or goes with its last file.
    std::unordered_set<std::string> dropped;
    std::vector<DownloadItemFrame*> old_rows;
    std::vector<QWidget*> frames;
    std::map<std::string, std::unordered_set<std::string>> left;  // a model's key: its files that go
    for (const auto& task : tasks) {
        auto it = download_items.find(task->filepath);
        if (it == download_items.end() || it->second->task != task) continue;
        const std::string path = task->filepath;
        DownloadItemFrame* old = it->second.release();
        download_items.erase(it);
        dropped.insert(path);
        path_of_frame_.erase(old->frame);
        frames.push_back(old->frame);
        old_rows.push_back(old);
        if (auto group = group_of_path_.find(path); group != group_of_path_.end()) {
            left[group->second].insert(path);
            group_of_path_.erase(group);
        }
    }
    if (old_rows.empty()) return;
    std::erase_if(item_order_, [&](const std::string& path) { return dropped.count(path) > 0; });
    std::vector<ModelGroupFrame*> old_groups;
    std::vector<std::string> changed;
    for (const auto& [key, paths] : left) {
        GroupRow& row = group_rows_.at(key);
        std::erase_if(row.paths, [&](const std::string& path) { return paths.count(path) > 0; });
        if (!row.paths.empty()) {
            changed.push_back(key);
            continue;
        }
        ModelGroupFrame* frame = row.frame.release();
        key_of_frame_.erase(frame->frame);
        frames.push_back(frame->frame);
        old_groups.push_back(frame);
        group_rows_.erase(key);
    }
    download_list->remove_rows(frames);
    for (DownloadItemFrame* old : old_rows) old->destroy();
    for (ModelGroupFrame* old : old_groups) old->destroy();
    // A row's own button handler may still be on the stack.
    post([old_rows, old_groups] {
        for (DownloadItemFrame* old : old_rows) delete old;
        for (ModelGroupFrame* old : old_groups) delete old;
    });
    for (const std::string& key : changed) _refresh_group(key);
}

std::vector<std::shared_ptr<DownloadTask>> QuorlinDownloaderUI::_tasks_of_rows(const std::vector<QWidget*>& rows) const {
    std::vector<std::shared_ptr<DownloadTask>> out;
    std::set<const DownloadTask*> seen;
    auto take = [&](const std::shared_ptr<DownloadTask>& task) {
        if (seen.insert(task.get()).second) out.push_back(task);
    };
    for (QWidget* frame : rows) {
        if (auto key = key_of_frame_.find(frame); key != key_of_frame_.end()) {
            for (const auto& task : _group_tasks(key->second)) take(task);
        } else if (auto path = path_of_frame_.find(frame); path != path_of_frame_.end()) {
            if (auto it = download_items.find(path->second); it != download_items.end()) take(it->second->task);
        }
    }
    return out;
}

std::vector<std::shared_ptr<DownloadTask>> QuorlinDownloaderUI::_selected_tasks() const {
    return _tasks_of_rows(download_list->selected_rows());
}

void QuorlinDownloaderUI::_pause_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    // Those waiting in the queue first: each started one paused frees a
    // slot, which would otherwise start a waiting one only to pause it.
    // (A task waiting in the first pass is not running in the second.)
    const auto pause = [this](const std::shared_ptr<DownloadTask>& task) { manager_->pause(task); };
    for (const bool waiting : {true, false}) {
        _act_on_tasks(
            tasks,
            [&](const DownloadTask& task) {
                return is_running_or_waiting(task.status) && manager_->queue().is_waiting(task) == waiting;
            },
            pause);
    }
}

void QuorlinDownloaderUI::_resume_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    _act_on_tasks(
        tasks, [](const DownloadTask& task) { return task.status == TaskStatus::paused; },
        [this](const std::shared_ptr<DownloadTask>& task) { manager_->resume(task); });
}

void QuorlinDownloaderUI::_stop_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    _act_on_tasks(
        tasks,
        [](const DownloadTask& task) { return is_running_or_waiting(task.status) || task.status == TaskStatus::paused; },
        [this](const std::shared_ptr<DownloadTask>& task) { manager_->stop(task); });
}

void QuorlinDownloaderUI::_retry_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    for (const auto& task : tasks) {
        if (task->status == TaskStatus::error || task->status == TaskStatus::stopped) _retry_download(task);
    }
    _update_list_actions();
}

void QuorlinDownloaderUI::_toggle_selected() {
    const auto tasks = _selected_tasks();
    const bool any_moving = std::any_of(tasks.begin(), tasks.end(),
                                        [](const auto& task) { return is_running_or_waiting(task->status); });
    if (any_moving) {
        _pause_tasks(tasks);
    } else {
        _resume_tasks(tasks);
    }
}

void QuorlinDownloaderUI::_delete_selected() {
    const auto rows = download_list->selected_rows();
    const auto tasks = _tasks_of_rows(rows);
    if (tasks.empty()) return;
    QString what = QStringLiteral("选中的 %1 个下载").arg(tasks.size());
    if (rows.size() == 1 || (tasks.size() == 1)) {
        if (auto key = key_of_frame_.find(rows.front()); rows.size() == 1 && key != key_of_frame_.end()) {
            what = QStringLiteral("模型 %1 的 %2 个文件").arg(q(group_rows_.at(key->second).title)).arg(tasks.size());
        } else if (tasks.size() == 1) {
            what = QStringLiteral("“%1”").arg(q(tasks.front()->filename));
        }
    }
    _remove_tasks(tasks, what, true);
}

void QuorlinDownloaderUI::_open_current() {
    QWidget* current = download_list->current_row();
    if (!current) return;
    if (auto key = key_of_frame_.find(current); key != key_of_frame_.end()) {
        history->show_file(q(group_rows_.at(key->second).folder));
        return;
    }
    if (auto path = path_of_frame_.find(current); path != path_of_frame_.end()) {
        if (auto it = download_items.find(path->second); it != download_items.end())
            _open_download_folder(it->second->task);
    }
}

bool QuorlinDownloaderUI::_remove_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks, const QString& what,
                                        bool always_ask) {
    if (tasks.empty()) return false;
    const DownloadManager::Loss loss = manager_->removal_loss(tasks);
    const std::int64_t lost = loss.bytes;
    const int partial = loss.files;
    const bool keeps_finished =
        std::any_of(tasks.begin(), tasks.end(), [](const auto& task) { return task->status == TaskStatus::completed; });
    if (lost > 0 || always_ask) {
        QString text = QStringLiteral("确定要移除%1吗？").arg(what);
        if (lost > 0) {
            const QString size = q(quorlin::format_size(lost));
            text += tasks.size() == 1
                        ? QStringLiteral("\n\n已下载的 %1 将被删除（未完成的文件 %2.part），无法恢复。")
                              .arg(size, q(std::filesystem::path(tasks.front()->filepath).filename().string()))
                        : QStringLiteral("\n\n已下载的 %1 将被删除（%2 个未完成的文件），无法恢复。").arg(size).arg(partial);
        } else {
            text += QStringLiteral("\n\n不会删除任何已下载的数据。");
        }
        if (keeps_finished) text += QStringLiteral("\n已完成的文件保留在磁盘上。");
        // 取消 is the default: a key pressed without reading deletes nothing.
        if (host_.choose(root, QStringLiteral("移除下载"), text, {QStringLiteral("移除"), QStringLiteral("取消")}) != 0) {
            download_list->focus_list();
            return false;
        }
    }
    manager_->remove(tasks);
    _drop_rows(tasks);
    _update_list_actions();
    download_list->focus_list();
    return true;
}

void QuorlinDownloaderUI::_show_row_menu(const QPoint& global) {
    const auto tasks = _selected_tasks();
    if (tasks.empty()) return;
    auto any = [&](auto predicate) { return std::any_of(tasks.begin(), tasks.end(), predicate); };
    auto* menu = new QMenu(root);
    menu->setObjectName(QStringLiteral("row_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto add = [&](const QString& text, bool enabled, auto fn) {
        QAction* action = menu->addAction(text, menu, fn);
        action->setEnabled(enabled);
        return action;
    };
    add(QStringLiteral("暂停"), any([](const auto& t) { return is_running_or_waiting(t->status); }),
        [this, tasks] { _pause_tasks(tasks); });
    add(QStringLiteral("继续"), any([](const auto& t) { return t->status == TaskStatus::paused; }),
        [this, tasks] { _resume_tasks(tasks); });
    add(QStringLiteral("停止"),
        any([](const auto& t) { return is_running_or_waiting(t->status) || t->status == TaskStatus::paused; }),
        [this, tasks] { _stop_tasks(tasks); });
    add(QStringLiteral("重试"),
        any([](const auto& t) { return t->status == TaskStatus::error || t->status == TaskStatus::stopped; }),
        [this, tasks] { _retry_tasks(tasks); });
    menu->addSeparator();
    add(QStringLiteral("打开文件夹"), download_list->current_row() != nullptr, [this] { _open_current(); });
    // One finished file, or one finished model's row.
    const auto rows = download_list->selected_rows();
    const auto model = rows.size() == 1 ? key_of_frame_.find(rows.front()) : key_of_frame_.end();
    if (model != key_of_frame_.end()) {
        const bool complete = group_rows_.at(model->second).frame->figures().state == TaskStatus::completed;
        add(QStringLiteral("校验"), complete, [this, key = model->second] { _verify_group(key); });
    } else {
        const bool one_finished = tasks.size() == 1 && tasks.front()->status == TaskStatus::completed;
        add(QStringLiteral("校验"), one_finished, [this, task = tasks.front()] { _verify_download(task); });
    }
    add(QStringLiteral("复制下载地址"), true, [this, tasks] {
        QStringList addresses;
        for (const auto& task : tasks) addresses << q(typed_address(*task));
        host_.set_clipboard_text(addresses.join(QLatin1Char('\n')));
    });
    menu->addSeparator();
    add(QStringLiteral("移除…"), true, [this] { _delete_selected(); });
    menu->popup(global);
}

void QuorlinDownloaderUI::_update_status_line() {
    double speed = 0;
    int running = 0;
    int waiting = 0;
    for (const auto& [path, row] : download_items) {
        const TaskStatus status = row->task->status;
        if (status == TaskStatus::downloading) {
            ++running;
            speed += row->task->speed;
        } else if (status == TaskStatus::pending) {
            ++waiting;
        }
    }
    QString text = QStringLiteral("总速度 %1　下载中 %2　等待中 %3")
                       .arg(q(quorlin::format_speed(speed)))
                       .arg(running)
                       .arg(waiting);
    const std::string folder = settings_path_text();
    _ask_free_space(folder);
    if (free_space_.known && free_space_.folder == folder) {
        text += free_space_.bytes ? QStringLiteral("　下载路径可用空间 %1").arg(q(quorlin::format_size(*free_space_.bytes)))
                                  : QStringLiteral("　下载路径可用空间未知");
    }
    if (status_line->text() != text) status_line->setText(text);
}

void QuorlinDownloaderUI::_ask_free_space(const std::string& folder) {
    if (free_space_.asking) return;
    if (free_space_.known && free_space_.folder == folder &&
        std::chrono::steady_clock::now() - free_space_.answered < kFreeSpaceInterval)
        return;
    free_space_.asking = true;
    const int source = free_space_.source;
    // Off the UI thread: a folder on a network mount that stopped answering
    // holds statvfs for as long as the mount does. One of the window's
    // workers, joined as the window goes like the others.
    workers_->spawn([poster = poster_, ask = free_space_source_ ? free_space_source_ : FreeSpaceSource(free_space_at),
                     ui = this, folder, source](const std::function<bool()>&) {
        const auto bytes = ask(folder);
        poster->post([ui, folder, source, bytes] {
            FreeSpace& free = ui->free_space_;
            free.asking = false;
            if (source == free.source) {
                free.known = true;
                free.folder = folder;
                free.bytes = bytes;
                free.answered = std::chrono::steady_clock::now();
            }
            ui->_update_status_line();
        });
    });
}

void QuorlinDownloaderUI::set_free_space_source(FreeSpaceSource source) {
    free_space_source_ = std::move(source);
    ++free_space_.source;
    free_space_.known = false;
    _update_status_line();
}

QString QuorlinDownloaderUI::status_text() const { return status_line->text(); }
