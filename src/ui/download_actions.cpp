// The controller's download list: a view over the download manager. Rows are
// keyed by their file's absolute path; every decision is the manager's.
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <exception>
#include <set>
#include <filesystem>

#include "config_manager/config_manager.h"
#include "downloader/model_address.h"
#include "downloader/quorlin_downloader.h"
#include "session/address_list.h"
#include "session/download_manager.h"
#include "session/file_check.h"
#include "ui/desktop_host.h"
#include "ui/download_item_frame.h"
#include "ui/model_group_frame.h"
#include "ui/download_list.h"
#include "ui/history_panel.h"
#include "ui/qt_text.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/ui_poster.h"

namespace fs = std::filesystem;

DownloadManager::Listener QuorlinDownloaderUI::manager_listener() {
    // Reports come from worker threads too: what they show runs on the UI
    // thread, looked up when it runs, and not at all once the window is gone.
    auto on_ui = [poster = poster_, context = context_](std::function<void()> fn) {
        if (QThread::currentThread() == context->thread()) {
            fn();
        } else {
            poster->post(std::move(fn));
        }
    };
    DownloadManager::Listener listener;
    // No progress reports: the rows read their figures on a timer (see
    // _refresh_progress), which costs the workers no post at all.
    listener.status = [this, on_ui](const std::shared_ptr<DownloadTask>& task, const std::string&, bool is_hashing) {
        on_ui([this, task, is_hashing] { _show_status(task, is_hashing); });
    };
    listener.log = [this, on_ui](const std::string& line, DownloadManager::Listener::Line) {
        on_ui([this, line] { _log(q(line)); });
    };
    // Starts and ends come in bursts (a list, a model's files): the history
    // is read and drawn once per burst, not once per change.
    listener.history_changed = [this, on_ui] {
        on_ui([this] {
            if (!history_timer_->isActive()) history_timer_->start();
        });
    };
    listener.batch_end = [this, poster = poster_](const BatchResult& result) {
        poster->post([this, result] { _notify_batch(result); });
    };
    return listener;
}

DownloadManager::Ask QuorlinDownloaderUI::asker(const std::string& digest) {
    return [this, checked = !digest.empty()](const DownloadManager::Question& question) {
        // A check is promised only where there is a digest to check against.
        const QString overwrite = checked ? QStringLiteral("覆盖: 下载完成并校验 SHA-256 后替换它（在那之前它保持原样）")
                                          : QStringLiteral("覆盖: 下载完成后替换它（在那之前它保持原样）");
        const int choice = host_.choose(root, QStringLiteral("文件已存在"),
                                        QStringLiteral("%1\n\n%2\n重命名: 另存为 %3\n取消: 不下载")
                                            .arg(q(question.text), overwrite, q(question.free_name)),
                                        {QStringLiteral("覆盖"), QStringLiteral("重命名"), QStringLiteral("取消")});
        switch (choice) {
            case 0: return DownloadManager::Answer::overwrite;
            case 1: return DownloadManager::Answer::rename;
            default: return DownloadManager::Answer::cancel;
        }
    };
}

void QuorlinDownloaderUI::_start_download() {
    const QString text = url_entry->text().trimmed();
    if (text.isEmpty()) {
        host_.warning(root, QStringLiteral("警告"), QStringLiteral("请输入下载链接"));
        return;
    }
    // A model's page opens its files; the address stays in its field until
    // they start, so a cancel or a failed listing loses nothing typed.
    if (_take_model_address(text)) return;
    if (_start_downloads(text, filename_entry->text().trimmed())) {
        url_entry->clear();
        filename_entry->clear();
    }
}

bool QuorlinDownloaderUI::_start_downloads(const QString& text, const QString& filename_text) {
    const std::vector<std::string> bare_hosts = {HUB_HOST, config.get_mirror_url()};
    const AddressList list = parse_addresses(text.toStdString(), bare_hosts);
    // A model's page alone: its files are chosen in "模型文件".
    if (list.entries.size() == 1 && list.problems.empty()) {
        if (const auto model = model_page(list.entries[0].address, HUB_HOST, config.get_mirror_url())) {
            _open_model_files(*model);
            return true;
        }
    }
    const std::string folder = settings_path_text();
    auto report = [this](const std::optional<StartFailure>& failure) {
        if (!failure) return true;
        if (failure->text.isEmpty()) return false;
        if (failure->warning) {
            host_.warning(root, QStringLiteral("警告"), failure->text);
        } else {
            host_.error(root, QStringLiteral("错误"), failure->text);
        }
        return false;
    };
    // One address (or a single word that is not one: the engine words why),
    // the file name included.
    const bool single = list.entries.size() == 1 && list.problems.empty();
    if (single || (list.entries.empty() && list.problems.size() == 1 && list.problems[0].line == 1)) {
        const std::string address = single ? list.entries[0].address : list.problems[0].text;
        std::shared_ptr<DownloadTask> task;
        if (!report(_start_one(address, folder, filename_text.toStdString(), task))) return false;
        manager_->start({task});
        // A new download the user cannot see seems not to have started.
        if (DownloadItemFrame* row = row_of(task)) download_list->bring_into_view(row->frame);
        return true;
    }
    QStringList failures;
    std::vector<std::shared_ptr<DownloadTask>> started;
    for (const ListEntry& entry : list.entries) {
        std::shared_ptr<DownloadTask> task;
        if (const auto failure = _start_one(entry.address, folder, "", task)) {
            if (!failure->text.isEmpty()) failures << QStringLiteral("第 %1 行: %2").arg(entry.line).arg(failure->text);
        } else {
            started.push_back(task);
        }
    }
    manager_->start(started);
    if (!started.empty()) {
        if (DownloadItemFrame* row = row_of(started.front())) download_list->bring_into_view(row->frame);
    }
    if (!list.problems.empty() || !failures.isEmpty()) {
        QStringList lines;
        if (!list.problems.empty()) lines << QStringLiteral("以下内容不是下载地址，已跳过:") << q(problems_text(list.problems));
        if (!failures.isEmpty()) lines << QStringLiteral("以下地址未能开始下载:") << failures;
        if (!filename_text.isEmpty() && list.entries.size() > 1)
            lines << QStringLiteral("文件名只对单个地址有效，已忽略。");
        host_.warning(root, QStringLiteral("警告"), lines.join(QLatin1Char('\n')));
    }
    return !started.empty();
}

std::optional<QuorlinDownloaderUI::StartFailure> QuorlinDownloaderUI::_start_one(
    const std::string& url, const std::string& folder, const std::string& filename,
    std::shared_ptr<DownloadTask>& created, const std::string& sha256) {
    const DownloadManager::Added added =
        manager_->add({url, folder, filename, sha256}, asker(sha256), config.get_model_folders());
    if (added.refusal) return refusal_text(*added.refusal);
    created = added.task;
    _add_download_item(created);
    _update_list_actions();
    return std::nullopt;
}

// Turns a refusal into what the user sees; the flag picks a warning (true) or an error (false).
// The result always holds a value here, so callers tell a silent refusal by its empty text, not by
// a missing failure.
std::optional<QuorlinDownloaderUI::StartFailure> QuorlinDownloaderUI::refusal_text(
    const DownloadManager::Refusal& refusal) {
    using Kind = DownloadManager::Refusal::Kind;
    switch (refusal.kind) {
        case Kind::declined: return StartFailure{};  // the user said no: nothing more to tell
        case Kind::busy:
        case Kind::clash: return StartFailure{true, q(refusal.message)};
        case Kind::bad_input:
        case Kind::failed:
            return StartFailure{false, QStringLiteral("创建下载任务失败: %1").arg(q(refusal.message))};
    }
    // A kind not handled above still gets its message shown, as an error.
    return StartFailure{false, q(refusal.message)};
}

DownloadItemFrame* QuorlinDownloaderUI::_add_download_item(const std::shared_ptr<DownloadTask>& task,
                                                          const std::string& group_key) {
    auto row = std::make_unique<DownloadItemFrame>(
        download_list->download_list_frame, task, [this](const auto& t) { _pause_download(t); },
        [this](const auto& t) { _resume_download(t); }, [this](const auto& t) { _stop_download(t); },
        [this](const auto& t, DownloadItemFrame* r) { _remove_download(t, r); });
    row->on_retry = [this](const auto& t) { _retry_download(t); };
    row->on_open_folder = [this](const auto& t) { _open_download_folder(t); };
    row->on_verify = [this](const auto& t) { _verify_download(t); };
    DownloadItemFrame* raw = row.get();
    std::string key = group_key;
    if (auto known = group_of_path_.find(task->filepath); key.empty() && known != group_of_path_.end())
        key = known->second;
    auto group = group_rows_.find(key);
    if (group != group_rows_.end()) {
        // Under its model, as the file's path below the model's folder.
        const std::string& folder = group->second.folder;
        if (task->filepath.rfind(folder + "/", 0) == 0) row->set_title(q(task->filepath.substr(folder.size() + 1)));
    }
    auto it = download_items.find(task->filepath);
    if (it != download_items.end() && group != group_rows_.end() &&
        download_list->group_row_of(it->second->frame) != group->second.frame->frame) {
        // A file that had a row of its own before its model came: the
        // model's row takes it in.
        _drop_row(it->second->task);
        it = download_items.end();
    }
    if (it != download_items.end()) {
        // The new row takes the earlier one's place, so the list does not jump.
        download_list->replace_row(it->second->frame, row->frame);
        path_of_frame_.erase(it->second->frame);
        it->second->destroy();
        it->second = std::move(row);
    } else {
        if (group != group_rows_.end()) {
            download_list->add_row(row->frame, group->second.frame->frame);
            // Its group's paths hold it exactly when group_of_path_ names that
            // group: one lookup, not a search of a model's thousand files.
            const auto known = group_of_path_.find(task->filepath);
            if (known == group_of_path_.end() || known->second != key) group->second.paths.push_back(task->filepath);
            group_of_path_[task->filepath] = key;
        } else {
            download_list->add_row(row->frame);
        }
        download_items.emplace(task->filepath, std::move(row));
        item_order_.push_back(task->filepath);
    }
    path_of_frame_[raw->frame] = task->filepath;
    // The header, the status line and a model's sums are the caller's to
    // bring up to date, once for many rows: a restore of a thousand rows
    // would otherwise go over the whole list once per row.
    raw->update_status(*task);
    return raw;
}

void QuorlinDownloaderUI::_pause_all() {
    std::vector<std::shared_ptr<DownloadTask>> tasks;
    for (DownloadItemFrame* row : items_in_order()) tasks.push_back(row->task);
    _pause_tasks(tasks);
    download_list->focus_list();
}

void QuorlinDownloaderUI::_resume_all() {
    // In the list's order (a model's files in the model's), so the queue
    // takes them as the rows stand.
    _resume_tasks(_tasks_of_rows(download_list->rows()));
    download_list->focus_list();
}

void QuorlinDownloaderUI::_clear_finished() {
    _drop_rows(manager_->forget_finished());
    _update_list_actions();
    download_list->focus_list();
}

void QuorlinDownloaderUI::_update_list_actions() {
    bool can_pause = false;
    bool can_resume = false;
    bool any_finished = false;
    for (const auto& [path, row] : download_items) {
        const TaskStatus status = row->task->status;
        can_pause = can_pause || status == TaskStatus::downloading || status == TaskStatus::pending;
        can_resume = can_resume || status == TaskStatus::paused;
        any_finished = any_finished || status == TaskStatus::completed;
    }
    download_list->pause_all_btn->setEnabled(can_pause);
    download_list->resume_all_btn->setEnabled(can_resume);
    // Which finished rows may go (a model's only with the whole model) is the owner's to say.
    download_list->clear_finished_btn->setEnabled(any_finished && manager_->has_finished_to_forget());
    _update_status_line();
}

void QuorlinDownloaderUI::_refresh_progress() {
    bool any = false;
    std::set<std::string> groups;
    for (const auto& [path, row] : download_items) {
        if (row->task->status != TaskStatus::downloading) continue;
        any = true;
        if (auto it = group_of_path_.find(path); it != group_of_path_.end()) groups.insert(it->second);
        // A thousand rows cost nothing: only what shows is drawn anew.
        if (download_list->is_shown(row->frame)) row->update_progress(*row->task);
    }
    for (const std::string& key : groups) {
        if (download_list->is_shown(group_rows_.at(key).frame->frame)) _refresh_group(key);
    }
    _update_status_line();
    if (!any) progress_timer_->stop();
}

void QuorlinDownloaderUI::_refresh_shown() {
    for (const auto& [path, row] : download_items) {
        if (row->task->status == TaskStatus::downloading && download_list->is_shown(row->frame))
            row->update_progress(*row->task);
    }
    for (const auto& [key, group] : group_rows_) {
        if (download_list->is_shown(group.frame->frame)) _refresh_group(key);
    }
}

// Null when the path has no row or its row shows another task. The second check keeps a late
// report from a replaced task off the row of its successor.
DownloadItemFrame* QuorlinDownloaderUI::row_of(const std::shared_ptr<DownloadTask>& task) const {
    auto it = download_items.find(task->filepath);
    return it != download_items.end() && it->second->task == task ? it->second.get() : nullptr;
}

void QuorlinDownloaderUI::_notify_batch(const BatchResult& result) {
    // A user who has the window in front sees the result in the list already.
    if (root->isActiveWindow()) return;
    if (result.single) {
        host_.notify(root, result.completed == 1 ? QStringLiteral("下载完成") : QStringLiteral("下载失败"),
                     q(result.single->filename));
        return;
    }
    // Five finished and none failed reads "5 个文件已完成"; three finished and two failed reads "3 个完成，2
    // 个失败".
    if (result.failed == 0) {
        host_.notify(root, QStringLiteral("下载完成"), QStringLiteral("%1 个文件已完成").arg(result.completed));
    } else {
        host_.notify(root, QStringLiteral("下载结束"),
                     QStringLiteral("%1 个完成，%2 个失败").arg(result.completed).arg(result.failed));
    }
}

void QuorlinDownloaderUI::_show_status(const std::shared_ptr<DownloadTask>& task, bool is_hashing) {
    _show_row_status(task, is_hashing);
    if (auto it = group_of_path_.find(task->filepath); it != group_of_path_.end()) _refresh_group(it->second);
    _update_list_actions();
}

void QuorlinDownloaderUI::_show_row_status(const std::shared_ptr<DownloadTask>& task, bool is_hashing) {
    if (auto* row = row_of(task)) row->update_status(*task, is_hashing);
    if (task->status == TaskStatus::downloading && !progress_timer_->isActive()) progress_timer_->start();
}

void QuorlinDownloaderUI::_act_on_tasks(const std::vector<std::shared_ptr<DownloadTask>>& tasks,
                                        const std::function<bool(const DownloadTask&)>& applies,
                                        const std::function<void(const std::shared_ptr<DownloadTask>&)>& act) {
    std::set<std::string> groups;
    for (const auto& task : tasks) {
        if (!applies(*task)) continue;
        act(task);
        _show_row_status(task);
        if (auto it = group_of_path_.find(task->filepath); it != group_of_path_.end()) groups.insert(it->second);
    }
    for (const std::string& key : groups) _refresh_group(key);
    _update_list_actions();
}

// The manager has applied the action when it returns; its report of it
// comes through the listener a moment later. The row shows it at once.
void QuorlinDownloaderUI::_pause_download(const std::shared_ptr<DownloadTask>& task) {
    manager_->pause(task);
    _show_status(task);
}

void QuorlinDownloaderUI::_resume_download(const std::shared_ptr<DownloadTask>& task) {
    manager_->resume(task);
    _show_status(task);
}

void QuorlinDownloaderUI::_stop_download(const std::shared_ptr<DownloadTask>& task) {
    manager_->stop(task);
    _show_status(task);
}

void QuorlinDownloaderUI::_retry_download(const std::shared_ptr<DownloadTask>& task) {
    const DownloadManager::Added added = manager_->retry(task, asker(task->required_sha256()));
    if (added.refusal) {
        if (const auto failure = refusal_text(*added.refusal); failure && !failure->text.isEmpty()) {
            host_.information(root, QStringLiteral("提示"), failure->text);
        }
        return;
    }
    if (added.task == task) {
        _show_status(task);
        return;
    }
    if (added.task->filepath != task->filepath) {
        // Saved under another name: a file of a model stays under the
        // model's row, which the owner now knows it by.
        if (const auto group = manager_->group_of(added.task->filepath)) {
            _add_group_row(*group);
        } else {
            _add_download_item(added.task)->show_partial(*added.task);
        }
        if (row_of(task)) _drop_row(task);
    } else {
        // A new download of the same file takes the row's place.
        _add_download_item(added.task)->show_partial(*added.task);
    }
    _update_list_actions();
    _show_status(added.task);
}

void QuorlinDownloaderUI::_open_download_folder(const std::shared_ptr<DownloadTask>& task) {
    // The file where it stands: finished, or still its partial file.
    for (const std::string& path : {task->filepath, task->write_path()}) {
        if (fs::is_regular_file(path)) {
            history->show_file(q(path));
            return;
        }
    }
    // Nothing on disk yet: the folder it goes to, as far as it exists.
    fs::path folder = fs::path(task->filepath).parent_path();
    std::error_code error;
    while (!folder.empty() && !fs::is_directory(folder, error) && folder != folder.parent_path()) folder = folder.parent_path();
    QString why;
    if (!host_.open_folder(q(folder.string()), &why)) _log(QStringLiteral("打开文件夹失败: %1").arg(why));
}

void QuorlinDownloaderUI::_download_again(const LedgerRow& row) {
    // Its name and folder as they are, whatever the model-folder setting says now.
    const DownloadManager::Naming naming = manager_->naming_of(row.path);
    const DownloadManager::Added added = manager_->add(
        {row.address, naming.folder, naming.name, row.sha256_expected, true}, asker(row.sha256_expected), false);
    if (added.refusal) {
        if (const auto failure = refusal_text(*added.refusal); failure && !failure->text.isEmpty())
            host_.warning(root, QStringLiteral("警告"), failure->text);
        return;
    }
    _add_download_item(added.task);
    _update_list_actions();
    manager_->start({added.task});
}

void QuorlinDownloaderUI::_verify_download(const std::shared_ptr<DownloadTask>& task) {
    const auto row = manager_->ledger().find(task->filepath);
    const QString path = QString::fromStdString(task->filepath);
    // The check compares against what the ledger recorded, so a file without a record, or with one
    // that is not complete, has nothing to be compared with.
    if (!row || row->state != LedgerState::complete) {
        host_.warning(root, QStringLiteral("校验"), QStringLiteral("没有这个文件的下载记录，无法校验:\n%1").arg(path));
        return;
    }
    _log(QStringLiteral("正在校验: %1").arg(path));
    // Reading gigabytes takes seconds: off the UI thread, stopped when the window goes.
    workers_->spawn([poster = poster_, ui = this, row = *row, path](const std::function<bool()>& keep_going) {
        // The worker reads its own copy of the ledger row and does not touch the window; `ui` is
        // used only inside the posted closure.
        const CheckedFile file = check_finished_file(row, keep_going);
        // A check that was stopped midway says nothing about the file, so no result is shown.
        if (file.was_cut_short) return;
        poster->post([ui, file, path] {
            const QString word = QString::fromUtf8(file_check_text(file.check));
            ui->_log(QStringLiteral("校验结果: %1: %2").arg(path, word));
            if (is_bad(file.check)) {
                const bool again = ui->host_.information_with_action(
                    ui->root, QStringLiteral("校验"),
                    QStringLiteral("%1\n%2\n\n这个文件与下载时不同。").arg(path, word), QStringLiteral("重新下载"));
                // Uses the ledger row that was checked, so the download goes to the same path from
                // the recorded address.
                if (again) ui->_download_again(file.row);
            } else {
                ui->host_.information(ui->root, QStringLiteral("校验"), QStringLiteral("%1\n%2").arg(path, word));
            }
        });
    });
}

void QuorlinDownloaderUI::_verify_group(const std::string& key) {
    const auto found = group_rows_.find(key);
    if (found == group_rows_.end()) return;
    const QString title = q(found->second.title);
    _log(QStringLiteral("正在校验: 模型 %1").arg(title));
    workers_->spawn([poster = poster_, ui = this, manager = manager_.get(), key,
                     title](const std::function<bool()>& keep_going) {
        std::vector<CheckedFile> files;
        for (LedgerRow& row : manager->finished_rows_of_group(key)) {
            CheckedFile file = check_finished_file(std::move(row), keep_going);
            if (file.was_cut_short) return;
            files.push_back(std::move(file));
        }
        poster->post([ui, files = std::move(files), title] {
            if (files.empty()) {
                ui->host_.warning(ui->root, QStringLiteral("校验"),
                                  QStringLiteral("没有模型 %1 已完成文件的下载记录，无法校验。").arg(title));
                return;
            }
            std::vector<LedgerRow> bad;
            QStringList named;
            int unchecked = 0;
            for (const CheckedFile& file : files) {
                const QString path = QString::fromStdString(file.row.path);
                const QString word = QString::fromUtf8(file_check_text(file.check));
                ui->_log(QStringLiteral("校验结果: %1: %2").arg(path, word));
                if (file.check == FileCheck::unchecked) ++unchecked;
                if (!is_bad(file.check)) continue;
                bad.push_back(file.row);
                // A box of a thousand lines helps nobody; the log has them all.
                if (named.size() < 10) named << QStringLiteral("%1: %2").arg(path, word);
            }
            QString text = QStringLiteral("模型 %1 的 %2 个文件：完好 %3 个")
                               .arg(title)
                               .arg(files.size())
                               .arg(files.size() - bad.size() - unchecked);
            if (unchecked > 0) text += QStringLiteral("，未校验（没有 SHA-256）%1 个").arg(unchecked);
            if (bad.empty()) {
                ui->host_.information(ui->root, QStringLiteral("校验"), text + QStringLiteral("。"));
                return;
            }
            text += QStringLiteral("，与下载时不同 %1 个：\n\n%2").arg(bad.size()).arg(named.join(QLatin1Char('\n')));
            if (bad.size() > static_cast<size_t>(named.size()))
                text += QStringLiteral("\n……（共 %1 个，见事件日志）").arg(bad.size());
            if (ui->host_.information_with_action(ui->root, QStringLiteral("校验"), text, QStringLiteral("重新下载"))) {
                for (const LedgerRow& row : bad) ui->_download_again(row);
            }
        });
    });
}

void QuorlinDownloaderUI::_remove_download(const std::shared_ptr<DownloadTask>& task, DownloadItemFrame*) {
    _remove_tasks({task}, QStringLiteral("“%1”").arg(q(task->filename)), false);
}

void QuorlinDownloaderUI::_load_unfinished_downloads() {
    manager_->restore();
    // In the owner's order; a model's row where its first file stands.
    for (const auto& task : manager_->tasks()) {
        if (row_of(task)) continue;
        if (const auto group = manager_->group_of(task->filepath)) {
            _add_group_row(*group);
            continue;
        }
        _add_download_item(task)->show_partial(*task);
    }
    _update_list_actions();
}
