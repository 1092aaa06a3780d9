// The controller's download list: starting, the worker threads, pause,
// resume, stop, remove and the restore of unfinished downloads.
#include <QGroupBox>
#include <QLineEdit>
#include <atomic>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "config_manager/config_manager.h"
#include "downloader/failure_reason.h"
#include "config_manager/own_files.h"
#include "downloader/quorlin_downloader.h"
#include "session/address_list.h"
#include "session/download_book.h"
#include "session/model_folder.h"
#include "ui/desktop_host.h"
#include "ui/download_item_frame.h"
#include "ui/download_list.h"
#include "ui/history_panel.h"
#include "ui/quorlin_downloader_ui.h"
#include "ui/root_window.h"
#include "ui/ui_poster.h"
#include "ui/qt_text.h"

namespace fs = std::filesystem;

namespace {

bool is_model_file(const std::string& address, const std::string& mirror_host) {
    try {
        return model_file_path(address, mirror_host).has_value();
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool is_active(TaskStatus status) {
    return status == TaskStatus::pending || status == TaskStatus::downloading || status == TaskStatus::paused;
}

}  // namespace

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
    if (list.entries.size() == 1 && list.problems.empty()) {
        // One address: as it always was, the file name included.
        std::shared_ptr<DownloadTask> task;
        if (!report(_start_one(list.entries[0].address, folder, filename_text.toStdString(), task))) return false;
        queue_->add(task);
        return true;
    }
    if (list.entries.empty() && list.problems.size() == 1 && list.problems[0].line == 1) {
        // A single word that is not an address: the engine words why.
        std::shared_ptr<DownloadTask> task;
        if (!report(_start_one(list.problems[0].text, folder, filename_text.toStdString(), task))) return false;
        queue_->add(task);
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
    queue_->add(started);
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
    try {
        // Two transfers must never write one file: a name whose transfer is
        // still active (or waiting), or whose worker has not ended yet, is refused.
        const bool model_folders = config.get_model_folders();
        const std::string name = download_file_key(downloader, url, filename, model_folders);
        const DownloadItemFrame* existing = item(name);
        if ((existing && is_active(existing->task->status)) || workers_->is_running(name)) {
            QString text = QStringLiteral("文件 %1 的下载任务仍在进行中，请先停止或移除该任务").arg(q(name));
            // config.json of two models: the usual way into this in a batch.
            if (!model_folders && existing && typed_address(*existing->task) != url && is_model_file(url, config.get_mirror_url()))
                text += QStringLiteral("（不同模型的同名文件可在设置中勾选“按模型分文件夹”分开保存）");
            return StartFailure{true, text};
        }
        // A file already under the name is resumed only when it is one this
        // program left unfinished; any other is the user's, and the user
        // decides what happens to it before anything is written.
        std::string chosen_name = name;
        bool may_resume = false;
        bool may_replace = false;
        const std::string target_folder = folder.empty() ? config.get_download_path() : folder;
        std::error_code error;
        if (fs::exists(fs::symlink_status(fs::path(target_folder) / name, error))) {
            if (is_own_partial_file(config, target_folder, name, url)) {
                may_resume = true;
            } else {
                const std::string free_name = free_file_name(target_folder, name, [this](const std::string& n) {
                    const DownloadItemFrame* row = item(n);
                    return (row && is_active(row->task->status)) || workers_->is_running(n);
                });
                const int choice = host_.choose(
                    root, QStringLiteral("文件已存在"),
                    QStringLiteral("下载文件夹中已有同名文件，它不是本程序下载的:\n%1\n\n"
                                   "覆盖: 用下载的文件替换它\n重命名: 另存为 %2\n取消: 不下载")
                        .arg(q((fs::path(target_folder) / name).string()), q(free_name)),
                    {QStringLiteral("覆盖"), QStringLiteral("重命名"), QStringLiteral("取消")});
                if (choice == 0) {
                    may_replace = true;
                } else if (choice == 1) {
                    chosen_name = free_name;
                } else {
                    return StartFailure{};  // the user said no: nothing more to tell
                }
            }
        }
        auto task = downloader.create_task(url, folder, chosen_name);
        task->set_may_resume(may_resume);
        task->set_may_replace(may_replace);
        task->set_original_url(url);
        _add_download_item(task);
        _log(QStringLiteral("开始下载: %1").arg(q(task->filename)));
        created = task;
        return std::nullopt;
    } catch (const std::invalid_argument& e) {
        // The engine words what is wrong with the input for the user.
        return StartFailure{false, QStringLiteral("创建下载任务失败: %1").arg(QString::fromUtf8(e.what()))};
    } catch (const std::exception& e) {
        const DownloadOutcome outcome = failed_outcome(e);
        if (!outcome.detail.empty()) _log(QStringLiteral("创建下载任务失败: %1").arg(q(outcome.detail)));
        return StartFailure{false, QStringLiteral("创建下载任务失败: %1").arg(q(outcome.reason))};
    }
}

DownloadItemFrame* QuorlinDownloaderUI::_add_download_item(const std::shared_ptr<DownloadTask>& task) {
    auto row = std::make_unique<DownloadItemFrame>(
        download_list->download_list_frame, task, [this](const auto& t) { _pause_download(t); },
        [this](const auto& t) { _resume_download(t); }, [this](const auto& t) { _stop_download(t); },
        [this](const auto& t, DownloadItemFrame* r) { _remove_download(t, r); });
    row->on_retry = [this](const auto& t) { _retry_download(t); };
    row->on_open_folder = [this](const auto& t) { _open_download_folder(t); };
    DownloadItemFrame* raw = row.get();
    auto it = download_items.find(task->filename);
    if (it != download_items.end()) {
        // The new row takes the earlier one's place, so the list does not jump.
        download_list->replace_row(it->second->frame, row->frame);
        it->second->destroy();
        it->second = std::move(row);
    } else {
        download_list->add_row(row->frame);
        download_items.emplace(task->filename, std::move(row));
        item_order_.push_back(task->filename);
    }
    raw->update_status(*task, q(to_string(task->status)));
    return raw;
}

QuorlinDownloaderUI::WorkerContext QuorlinDownloaderUI::worker_context() {
    return WorkerContext{&config, &downloader, poster_, workers_, this};
}

void QuorlinDownloaderUI::launch(const std::shared_ptr<DownloadTask>& task, bool is_resume,
                                 DownloadQueue::Done done) {
    if (is_resume) {
        // Its turn came: only now does the gate open, so a run of this task
        // that waits there does not go on ahead of the queue.
        task->resume();
        if (auto* row = item(task->filename); row && row->task == task)
            row->update_status(*task, QStringLiteral("下载中"));
        DownloadBook(config).resumed(*task);
    }
    start_worker(task, is_resume, std::move(done));
}

void QuorlinDownloaderUI::start_worker(const std::shared_ptr<DownloadTask>& task, bool is_resume,
                                       DownloadQueue::Done done) {
    workers_->started(task->filename);
    std::thread thread([context = worker_context(), task, is_resume, done = std::move(done)] {
        bool ended = false;
        try {
            ended = _download_worker(context, task, is_resume);
        } catch (...) {
            // Nothing may escape a thread; the engine reports its own failures.
        }
        // The slot is free before the worker counts as ended, so whoever
        // waits for the workers also finds the next one started.
        done(ended ? run_end_of(*task) : std::nullopt);
        context.workers->finished(task->filename);
    });
    download_threads[task->filename] = thread.get_id();
    thread.detach();
}

bool QuorlinDownloaderUI::_download_worker(const WorkerContext& context, const std::shared_ptr<DownloadTask>& task,
                                           bool is_resume) {
    const std::string history_url = typed_address(*task);
    DownloadBook book(*context.config);
    book.started(*task, history_url);
    QuorlinDownloaderUI* ui = context.ui;
    // A running download is in the history from its start, not from its end.
    context.poster->post([ui] { ui->history->_load_history(); });

    // Rows are looked up when the closure runs; a row that now shows another
    // task of the same name is not this worker's to update.
    auto row_of = [ui, task]() -> DownloadItemFrame* {
        DownloadItemFrame* row = ui->item(task->filename);
        return row && row->task == task ? row : nullptr;
    };
    auto progress = [&context, row_of, task](DownloadTask&) {
        context.poster->post([row_of, task] {
            if (auto* row = row_of()) row->update_progress(*task);
        });
    };
    // Whether this run's last status text was an end. A run that a newer one
    // took over ends quietly and must not announce the newer run's end.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto status = [&context, &book, row_of, task, history_url, ui, ended](DownloadTask&, const std::string& text) {
        context.poster->post([row_of, task, text] {
            if (auto* row = row_of()) row->update_status(*task, q(text));
        });
        // The worker set the outcome before sending an end text: read it now.
        const bool is_end = task->has_outcome();
        const DownloadOutcome outcome = is_end ? task->outcome() : DownloadOutcome{};
        const std::string line = task->filename + ": " + text + (outcome.detail.empty() ? "" : " (" + outcome.detail + ")");
        context.poster->post([ui, line] { ui->_log(q(line)); });
        *ended = is_end;
        if (!is_end) return;
        if (const std::string line = digest_log_line(*task); !line.empty())
            context.poster->post([ui, line] { ui->_log(q(line)); });
        book.ended(*task, history_url);
        context.poster->post([ui] { ui->history->_load_history(); });
    };
    const std::string original_url = is_resume ? task->original_url() : std::string();
    context.engine->download(*task, progress, status, original_url);
    return *ended;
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

void QuorlinDownloaderUI::_pause_download(const std::shared_ptr<DownloadTask>& task) {
    // A waiting row leaves the line; a running one gives its slot to the next.
    const bool waiting = queue_->withdraw(*task);
    // One already started that has no answer yet is not paused: the answer
    // would set it downloading again behind the closed gate.
    if (!waiting && task->status == TaskStatus::pending) return;
    task->pause();
    if (!waiting) queue_->release(*task);
    if (auto* row = item(task->filename)) row->update_status(*task, QStringLiteral("已暂停"));
    DownloadBook(config).paused(*task, waiting);
    _log(QStringLiteral("暂停下载: %1").arg(q(task->filename)));
}

void QuorlinDownloaderUI::_resume_download(const std::shared_ptr<DownloadTask>& task) {
    _log(QStringLiteral("继续下载: %1").arg(q(task->filename)));
    // Waits as "等待中" while every slot is taken; `launch` resumes it.
    queue_->add(task, true);
    if (task->status == TaskStatus::pending) {
        if (auto* row = item(task->filename)) row->update_status(*task, QStringLiteral("等待中"));
    }
}

void QuorlinDownloaderUI::_stop_download(const std::shared_ptr<DownloadTask>& task) {
    const bool waiting = queue_->withdraw(*task);
    task->stop();
    DownloadBook(config).stopped(*task);
    _log(QStringLiteral("停止下载: %1").arg(q(task->filename)));
    if (!waiting && workers_->is_running(task->filename)) return;  // its worker reports "已停止"
    // No worker will ever report for a row still waiting its turn, or for a
    // restored row that was never resumed: it ends here, and the row says so.
    task->status = TaskStatus::stopped;
    DownloadOutcome outcome;
    outcome.end = DownloadEnd::stopped;
    task->set_outcome(outcome);
    if (auto* row = item(task->filename); row && row->task == task) row->update_status(*task, QStringLiteral("已停止"));
    DownloadBook(config).ended_here(*task);
    history->_load_history();
}

void QuorlinDownloaderUI::_retry_download(const std::shared_ptr<DownloadTask>& task) {
    if (task->status == TaskStatus::error && !task->is_stopped()) {
        // The same task: a newer run takes over from one waiting to retry.
        _log(QStringLiteral("重试下载: %1").arg(q(task->filename)));
        _queue_retry(task);
        return;
    }
    // A stopped task keeps its stop flag for good: a fresh task takes its row.
    if (workers_->is_running(task->filename)) {
        host_.information(root, QStringLiteral("提示"), QStringLiteral("任务正在停止，请稍后再重试"));
        return;
    }
    try {
        auto fresh = downloader.create_task(task->url(), task->save_path, task->filename);
        fresh->set_original_url(typed_address(*task));
        fresh->set_expected_sha256(task->expected_sha256());
        fresh->total_size = task->total_size.load();
        fresh->downloaded_size = task->downloaded_size.load();
        // The stopped row's partial file is this program's own.
        fresh->set_may_resume(true);
        fresh->set_validator(task->validator());
        _add_download_item(fresh)->show_partial(*fresh);
        _log(QStringLiteral("重试下载: %1").arg(q(fresh->filename)));
        _queue_retry(fresh);
    } catch (const std::exception& e) {
        host_.error(root, QStringLiteral("错误"), QStringLiteral("重试失败: %1").arg(q(failed_outcome(e).reason)));
    }
}

// Waits its turn like any other download; `launch` resumes it.
void QuorlinDownloaderUI::_queue_retry(const std::shared_ptr<DownloadTask>& task) {
    queue_->add(task, true);
    if (task->status == TaskStatus::pending) {
        if (auto* row = item(task->filename); row && row->task == task)
            row->update_status(*task, QStringLiteral("等待中"));
    }
}

void QuorlinDownloaderUI::_open_download_folder(const std::shared_ptr<DownloadTask>& task) {
    history->show_file(QString::fromStdString(task->filepath));
}

void QuorlinDownloaderUI::_remove_download(const std::shared_ptr<DownloadTask>& task, DownloadItemFrame* row) {
    queue_->withdraw(*task);
    task->stop();
    std::unique_ptr<DownloadItemFrame> owned;
    auto it = download_items.find(task->filename);
    if (it != download_items.end() && it->second.get() == row) {
        owned = std::move(it->second);
        download_items.erase(it);
        std::erase(item_order_, task->filename);
    }
    download_threads.erase(task->filename);
    _delete_incomplete_file(*task);
    DownloadBook(config).removed(*task);
    history->_load_history();
    row->destroy();
    // The row's own button handler is still on the stack: free it afterwards.
    if (owned) post([row = owned.release()] { delete row; });
    _log(QStringLiteral("移除任务: %1").arg(q(task->filename)));
}

void QuorlinDownloaderUI::_delete_incomplete_file(const DownloadTask& task) {
    try {
        if (!fs::exists(task.filepath)) return;
        if (task.status == TaskStatus::completed) {
            _log(QStringLiteral("保留已完成文件: %1").arg(q(task.filename)));
            return;
        }
        // The user's own file, or one another download writes.
        if (!task.may_resume()) {
            _log(QStringLiteral("保留不是本任务写入的文件: %1").arg(q(task.filename)));
            return;
        }
        fs::remove(task.filepath);
        _log(QStringLiteral("删除未完成文件: %1").arg(q(task.filename)));
    } catch (const std::exception& e) {
        _log(QStringLiteral("删除文件失败 %1: %2").arg(q(task.filename), QString::fromLocal8Bit(e.what())));
    }
}

void QuorlinDownloaderUI::_load_unfinished_downloads() {
    const auto records = config.get_unfinished_downloads();
    if (records.empty()) return;
    int count = 0;
    for (const auto& record : records) {
        if (record.url.empty() || record.filename.empty()) continue;
        try {
            const fs::path partial = fs::path(record.save_path) / record.filename;
            // A download that was still waiting its turn may have no file yet.
            if (!fs::exists(partial) && !record.queued) {
                config.remove_unfinished_download(record.url);
                continue;
            }
            auto task = downloader.create_task(record.url, record.save_path, record.filename);
            task->downloaded_size = fs::exists(partial) ? static_cast<std::int64_t>(fs::file_size(partial)) : 0;
            task->status = TaskStatus::paused;
            task->set_original_url(record.original_url.empty() ? record.url : record.original_url);
            task->set_expected_sha256(record.sha256);
            if (record.total_size >= task->downloaded_size) task->total_size = record.total_size;
            task->set_validator({record.etag, record.last_modified});
            // The record says the file is this program's own partial file.
            task->set_may_resume(true);
            _add_download_item(task)->show_partial(*task);
            ++count;
            _log(QStringLiteral("加载未完成任务: %1").arg(q(record.filename)));
        } catch (const std::exception& e) {
            _log(QStringLiteral("加载未完成任务失败 %1: %2").arg(q(record.filename), QString::fromUtf8(e.what())));
        }
    }
    if (count > 0) _log(QStringLiteral("成功加载 %1 个未完成的下载任务").arg(count));
}
