#pragma once

#include <functional>
#include <string>

class DownloadTask;
enum class TaskStatus;

// "等待中", "下载中", "已暂停", "完成", "已停止", "错误".
const char* status_word(TaskStatus status);
// What a row or a line shows for the task's state and typed outcome: the
// word, with the reason after an error and the check after a verified end
// ("错误: {reason}", "完成 (SHA-256 已校验)", "已是最新").
std::string status_field_text(const DownloadTask& task);

// Where a run stands, as the engine reports it. The words a person reads
// for each come from `stage_text`, the one table both front ends show; no
// code compares those words.
enum class RunStage {
    resolving,    // the final address is being looked up through the proxy
    resolved,     // it was; the task's url is the looked-up one
    hashing,      // the partial file on disk is read to continue its SHA-256
    downloading,  // the server answered with the file
    ended,        // the task's status and typed outcome say how
};

// "解析下载地址...", "地址解析完成", "校验中", "下载中", and at the end, from the
// task's outcome: "完成", "完成 (SHA-256 已校验)", "已是最新", "已停止",
// "已暂停", "错误: {reason}".
std::string stage_text(const DownloadTask& task, RunStage stage);

// Things a run did that belong in the event log, each with a kind a front
// end may act on and a line in Chinese.
enum class EngineEvent {
    address_resolved,       // the proxy looked up the final address
    address_reresolved,     // an address that expired was looked up again
    resolve_failed,         // a lookup failed (it is tried again, or the typed address is used)
    token_used,             // the file goes out with the access token (never the token itself)
    file_changed,           // the server's file changed: started again from zero
    no_validator,           // the server names no version: started again from zero
    tail_checked,           // ... but sends the file's last 64 KiB again, equal: continued
    digest_mismatch_restart,// a whole file on disk did not match: fetched again
    single_connection,      // ranges are refused or unusable: one connection from here
    set_aside,              // a file that failed its check was moved beside its name
    set_aside_failed,       // ... and could not be
};

// Called on the thread that runs `download`.
struct FileIdentity;
// The first `durable` bytes of the task's .part file (`part`, as the run holds
// it open) are on the disk: what a crash can be resumed from. Called when
// the file is opened, every few seconds, and when a run closes it.
using CheckpointCallback = std::function<void(DownloadTask&, std::int64_t durable, const FileIdentity& part)>;
using EventCallback = std::function<void(DownloadTask&, EngineEvent, const std::string& line)>;
