/*
 * Turns a task's status, run stage and typed outcome into the Chinese words a person reads.
 * status_field_text starts from the stored status and lets the outcome refine only an error or a
 * completed task, while stage_text goes by the outcome alone once the run has ended.
 */
#include "downloader/run_events.h"

#include "downloader/download_task.h"

const char* status_word(TaskStatus status) {
    switch (status) {
        case TaskStatus::pending: return "等待中";
        case TaskStatus::downloading: return "下载中";
        case TaskStatus::paused: return "已暂停";
        case TaskStatus::completed: return "完成";
        case TaskStatus::stopped: return "已停止";
        case TaskStatus::error: return "错误";
    }
    // Reached only by a value outside the enumerators, so the caller still gets a valid string.
    return "错误";
}

std::string status_field_text(const DownloadTask& task) {
    const TaskStatus status = task.status;
    const bool has_outcome = task.has_outcome();
    const DownloadOutcome outcome = has_outcome ? task.outcome() : DownloadOutcome{};
    if (status == TaskStatus::error) {
        // The outcome's reason comes first; the task's own message fills in when there is no
        // outcome or its reason is empty. With both empty the word stands alone, without a colon.
        const std::string reason = has_outcome && !outcome.reason.empty() ? outcome.reason : task.error_message();
        return reason.empty() ? status_word(status) : std::string(status_word(status)) + ": " + reason;
    }
    if (status == TaskStatus::completed && has_outcome && outcome.end == DownloadEnd::verified)
        return "完成 (SHA-256 已校验)";
    if (status == TaskStatus::completed && has_outcome && outcome.end == DownloadEnd::up_to_date) return "已是最新";
    return status_word(status);
}

std::string stage_text(const DownloadTask& task, RunStage stage) {
    switch (stage) {
        case RunStage::resolving: return "解析下载地址...";
        case RunStage::resolved: return "地址解析完成";
        case RunStage::hashing: return "校验中";
        case RunStage::downloading: return "下载中";
        case RunStage::ended: break;
    }
    // An ended run that left no outcome is shown as a failure.
    if (!task.has_outcome()) return "错误: 下载失败（详情见日志）";
    const DownloadOutcome outcome = task.outcome();
    switch (outcome.end) {
        case DownloadEnd::completed: return "完成";
        case DownloadEnd::verified: return "完成 (SHA-256 已校验)";
        case DownloadEnd::up_to_date: return "已是最新";
        case DownloadEnd::stopped: return "已停止";
        case DownloadEnd::paused: return "已暂停";
        case DownloadEnd::failed: return "错误: " + outcome.reason;
    }
    return "错误: " + outcome.reason;
}
