#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "downloader/download_outcome.h"

// What a reason may name beside its kind.
struct FailureFacts {
    DownloadFailure failure = DownloadFailure::other;
    long http_status = 0;
    std::string host;          // the server or proxy concerned
    std::string path;          // the file or folder concerned
    std::string proxy_reason;  // the proxy's own answer, in Chinese
    bool connected = false;    // a timeout: the connection stood, data stopped
};

// The short Chinese reason the user reads for a failure ("服务器上没有这个
// 文件 (404)"). Both front ends show it; the technical text goes to the
// event log only.
std::string failure_reason(const FailureFacts& facts);

// The engine's boundary: any exception out of a transfer (or out of creating
// a task) as a failed outcome with its kind, reason and technical detail.
DownloadOutcome failed_outcome(const std::exception& error);
DownloadOutcome failed_outcome(std::exception_ptr error);

// Whether a failed attempt is worth another: only what may pass on its own
// (time-outs, resets and answers cut short, 408, 429 and 5xx) is tried
// again; a 404, a refused token, an unknown host, a full disk or a bad
// address fail the same way each time and would only hold the queue.
enum class RetryVerdict {
    never,
    once,   // a refused connection: one more try, not the whole back-off
    again,  // as long as tries are left
};
RetryVerdict retry_verdict(const DownloadOutcome& outcome);

// True when `text` holds a run of English words ("No space left"), which a
// reason shown to the user never should.
bool has_ascii_sentence(const std::string& text);

// Why files cannot be written into `folder` (or the folder be created), as
// a Chinese reason; "" when they can. For checking a folder when it is chosen.
std::string folder_write_problem(const std::string& folder);

// A download folder that could not be created, as every front end says it:
// "无法创建下载文件夹，" and the Chinese reason, with the failure's kind and
// the technical text as detail.
DownloadError folder_failure(const std::exception& error);

// A file whose server sends another length than its listing promised:
// "大小与模型文件列表不符（列表中为 10 B，服务器的文件为 1000 B）".
DownloadError size_mismatch_error(std::int64_t listed, std::int64_t received);

// The history status a transfer's end is recorded with ("completed", "stopped",
// "paused", "error"); both front ends record it.
std::string history_status(const DownloadOutcome& outcome);
