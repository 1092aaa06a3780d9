// The controller's download list: a view over the download manager. Rows are
// keyed by their file's absolute path; every decision is the manager's.
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <exception>
#include <filesystem>

#include "config_manager/config_manager.h"
#include "downloader/model_address.h"
#include "downloader/quorlin_downloader.h"
#include "session/address_list.h"
#include "session/download_manager.h"
#include "session/file_check.h"
#include "ui/desktop_host.h"
#include "ui/download_item_frame.h"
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

DownloadManager::Ask QuorlinDownloaderUI::asker() {
    return [this](const DownloadManager::Question& question) {
        const int choice = host_.choose(root, QStringLiteral("文件已存在"),
                                        QStringLiteral("%1\n\n覆盖: 下载完成并校验后替换它（在那之前它保持原样）\n"
                                                       "重命名: 另存为 %2\n取消: 不下载")
                                            .arg(q(question.text), q(question.free_name)),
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
    std::shared_ptr<DownloadTask>& created) {
    const DownloadManager::Added added =
        manager_->add({url, folder, filename, ""}, asker(), config.get_model_folders());
    if (added.refusal) return refusal_text(*added.refusal);
    created = added.task;
    _add_download_item(created);
    return std::nullopt;
}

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
    return StartFailure{false, q(refusal.message)};
}

DownloadItemFrame* QuorlinDownloaderUI::_add_download_item(const std::shared_ptr<DownloadTask>& task) {
    auto row = std::make_unique<DownloadItemFrame>(
        download_list->download_list_frame, task, [this](const auto& t) { _pause_download(t); },
        [this](const auto& t) { _resume_download(t); }, [this](const auto& t) { _stop_download(t); },
        [this](const auto& t, DownloadItemFrame* r) { _remove_download(t, r); });
    row->on_retry = [this](const auto& t) { _retry_download(t); };
    row->on_open_folder = [this](const auto& t) { _open_download_folder(t); };
    row->on_verify = [this](const auto& t) { _verify_download(t); };
    DownloadItemFrame* raw = row.get();
    auto it = download_items.find(task->filepath);
    if (it != download_items.end()) {
        // The new row takes the earlier one's place, so the list does not jump.
        download_list->replace_row(it->second->frame, row->frame);
        it->second->destroy();
        it->second = std::move(row);
    } else {
        download_list->add_row(row->frame);
        download_items.emplace(task->filepath, std::move(row));
        item_order_.push_back(task->filepath);
    }
    raw->update_status(*task);
    _update_list_actions();
    return raw;
}

void QuorlinDownloaderUI::_pause_all() {
    // Those waiting in the queue first: each started one paused frees a
    // slot, which would otherwise start a waiting one only to pause it.
    const std::vector<DownloadItemFrame*> rows = items_in_order();
    for (const bool waiting : {true, false}) {
        for (DownloadItemFrame* row : rows) {
            const TaskStatus status = row->task->status;
            if (status != TaskStatus::downloading && status != TaskStatus::pending) continue;
            if (manager_->queue().is_waiting(*row->task) == waiting) _pause_download(row->task);
        }
    }
    _update_list_actions();
}

void QuorlinDownloaderUI::_resume_all() {
    // In the list's order, so the queue takes them as the rows stand.
    for (DownloadItemFrame* row : items_in_order()) {
        if (row->task->status == TaskStatus::paused) _resume_download(row->task);
    }
    _update_list_actions();
}

void QuorlinDownloaderUI::_clear_finished() {
    for (const auto& task : manager_->forget_finished()) {
        auto it = download_items.find(task->filepath);
        if (it == download_items.end() || it->second->task != task) continue;
        it->second->destroy();
        download_items.erase(it);
        std::erase(item_order_, task->filepath);
    }
    _update_list_actions();
}

void QuorlinDownloaderUI::_update_list_actions() {
    bool can_pause = false;
    bool can_resume = false;
    bool can_clear = false;
    for (const auto& [path, row] : download_items) {
        const TaskStatus status = row->task->status;
        can_pause = can_pause || status == TaskStatus::downloading || status == TaskStatus::pending;
        can_resume = can_resume || status == TaskStatus::paused;
        can_clear = can_clear || status == TaskStatus::completed;
    }
    download_list->pause_all_btn->setEnabled(can_pause);
    download_list->resume_all_btn->setEnabled(can_resume);
    download_list->clear_finished_btn->setEnabled(can_clear);
}

void QuorlinDownloaderUI::_refresh_progress() {
    bool any = false;
    for (const auto& [path, row] : download_items) {
        if (row->task->status != TaskStatus::downloading) continue;
        any = true;
        row->update_progress(*row->task);
    }
    if (!any) progress_timer_->stop();
}

DownloadItemFrame* QuorlinDownloaderUI::row_of(const std::shared_ptr<DownloadTask>& task) const {
    auto it = download_items.find(task->filepath);
    return it != download_items.end() && it->second->task == task ? it->second.get() : nullptr;
}

void QuorlinDownloaderUI::_notify_batch(const BatchResult& result) {
    if (root->isActiveWindow()) return;
    if (result.single) {
        host_.notify(root, result.completed == 1 ? QStringLiteral("下载完成") : QStringLiteral("下载失败"),
                     q(result.single->filename));
        return;
    }
    if (result.failed == 0) {
        host_.notify(root, QStringLiteral("下载完成"), QStringLiteral("%1 个文件已完成").arg(result.completed));
    } else {
        host_.notify(root, QStringLiteral("下载结束"),
                     QStringLiteral("%1 个完成，%2 个失败").arg(result.completed).arg(result.failed));
    }
}

void QuorlinDownloaderUI::_show_status(const std::shared_ptr<DownloadTask>& task, bool is_hashing) {
    if (auto* row = row_of(task)) row->update_status(*task, is_hashing);
    _update_list_actions();
    if (task->status == TaskStatus::downloading && !progress_timer_->isActive()) progress_timer_->start();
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
    const DownloadManager::Added added = manager_->retry(task, asker());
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
    // A new download takes the row: the same file, or the one renamed to.
    if (added.task->filepath != task->filepath) {
        auto it = download_items.find(task->filepath);
        if (it != download_items.end() && it->second->task == task) {
            DownloadItemFrame* old = it->second.release();
            download_items.erase(it);
            std::erase(item_order_, task->filepath);
            old->destroy();
            post([old] { delete old; });
        }
    }
    DownloadItemFrame* row = _add_download_item(added.task);
    row->show_partial(*added.task);
    row->update_status(*added.task);
    _update_list_actions();
}

void QuorlinDownloaderUI::_open_download_folder(const std::shared_ptr<DownloadTask>& task) {
    history->show_file(QString::fromStdString(task->filepath));
}

void QuorlinDownloaderUI::_download_again(const LedgerRow& row) {
    // Its name and folder as they are, whatever the model-folder setting says now.
    const fs::path path(row.path);
    const DownloadManager::Added added = manager_->add(
        {row.address, path.parent_path().string(), path.filename().string(), row.sha256_expected, true}, asker(), false);
    if (added.refusal) {
        if (const auto failure = refusal_text(*added.refusal); failure && !failure->text.isEmpty())
            host_.warning(root, QStringLiteral("警告"), failure->text);
        return;
    }
    _add_download_item(added.task);
    manager_->start({added.task});
}

void QuorlinDownloaderUI::_verify_download(const std::shared_ptr<DownloadTask>& task) {
    const auto row = manager_->ledger().find(task->filepath);
    const QString path = QString::fromStdString(task->filepath);
    if (!row || row->state != LedgerState::complete) {
        host_.warning(root, QStringLiteral("校验"), QStringLiteral("没有这个文件的下载记录，无法校验:\n%1").arg(path));
        return;
    }
    _log(QStringLiteral("正在校验: %1").arg(path));
    // Reading gigabytes takes seconds: off the UI thread, stopped when the window goes.
    workers_->spawn([poster = poster_, ui = this, row = *row, path](const std::function<bool()>& keep_going) {
        const CheckedFile file = check_finished_file(row, keep_going);
        if (file.was_cut_short) return;
        poster->post([ui, file, path] {
            const QString word = QString::fromUtf8(file_check_text(file.check));
            ui->_log(QStringLiteral("校验结果: %1: %2").arg(path, word));
            if (is_bad(file.check)) {
                const bool again = ui->host_.information_with_action(
                    ui->root, QStringLiteral("校验"),
                    QStringLiteral("%1\n%2\n\n这个文件与下载时不同。").arg(path, word), QStringLiteral("重新下载"));
                if (again) ui->_download_again(file.row);
            } else {
                ui->host_.information(ui->root, QStringLiteral("校验"), QStringLiteral("%1\n%2").arg(path, word));
            }
        });
    });
}

void QuorlinDownloaderUI::_remove_download(const std::shared_ptr<DownloadTask>& task, DownloadItemFrame* row) {
    std::unique_ptr<DownloadItemFrame> owned;
    auto it = download_items.find(task->filepath);
    if (it != download_items.end() && it->second.get() == row) {
        owned = std::move(it->second);
        download_items.erase(it);
        std::erase(item_order_, task->filepath);
    }
    manager_->remove(task);
    row->destroy();
    _update_list_actions();
    // The row's own button handler is still on the stack: free it afterwards.
    if (owned) post([row = owned.release()] { delete row; });
}

void QuorlinDownloaderUI::_load_unfinished_downloads() {
    manager_->restore();
    for (const auto& task : manager_->tasks()) {
        if (!row_of(task)) _add_download_item(task)->show_partial(*task);
    }
    _update_list_actions();
}
