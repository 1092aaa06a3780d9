#include "downloader/failure_reason.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "common/display_format.h"
#include "downloader/http/http_session.h"

namespace {

// A status of 0 or less means there is no number to show, so the text stays bare instead of ending
// in "(0)".
std::string with_status(const std::string& text, long status) {
    return status > 0 ? text + " (" + std::to_string(status) + ")" : text;
}

std::string with_subject(const std::string& text, const std::string& subject) {
    return subject.empty() ? text : text + ": " + subject;
}

// The number must be an errno value: anything unlisted becomes file_io, so a code from another
// error category would be misread here without notice.
DownloadFailure failure_of_errno(int code) {
    switch (code) {
        case ENOSPC:
        case EDQUOT: return DownloadFailure::disk_full;
        case EROFS: return DownloadFailure::read_only;
        case EACCES:
        case EPERM: return DownloadFailure::permission;
        case ENAMETOOLONG: return DownloadFailure::name_too_long;
        default: return DownloadFailure::file_io;
    }
}

// Fills only what FailureFacts can supply; the connection flag and the retry delay keep their
// defaults until the HttpError branch sets them.
DownloadOutcome make_outcome(const FailureFacts& facts, const std::string& detail) {
    DownloadOutcome outcome;
    outcome.end = DownloadEnd::failed;
    outcome.failure = facts.failure;
    outcome.http_status = facts.http_status;
    outcome.reason = failure_reason(facts);
    outcome.detail = detail;
    return outcome;
}

}  // namespace

std::string failure_reason(const FailureFacts& facts) {
    switch (facts.failure) {
        case DownloadFailure::none: return "";
        case DownloadFailure::not_found: return with_status("服务器上没有这个文件", facts.http_status);
        case DownloadFailure::auth: return with_status("没有访问权限", facts.http_status);
        case DownloadFailure::server_error: return with_status("服务器出错", facts.http_status);
        case DownloadFailure::http_other:
            if (facts.http_status >= 400) return with_status("服务器拒绝了请求", facts.http_status);
            return with_status("服务器的应答无法使用", facts.http_status);
        case DownloadFailure::name_lookup: return with_subject("找不到服务器，主机名无法解析", facts.host);
        case DownloadFailure::connect: return with_subject("无法连接到服务器（连接被拒绝或中断）", facts.host);
        case DownloadFailure::timeout:
            return facts.connected ? "服务器长时间没有发送数据，连接超时" : "连接超时，服务器没有响应";
        case DownloadFailure::tls: return with_subject("安全连接失败（证书无效或 TLS 握手失败）", facts.host);
        case DownloadFailure::proxy:
            return "代理出错: " + (facts.proxy_reason.empty() ? std::string("与代理的握手失败") : facts.proxy_reason);
        case DownloadFailure::disk_full: return with_subject("磁盘空间不足", facts.path);
        case DownloadFailure::read_only: return with_subject("文件夹是只读的，无法写入", facts.path);
        case DownloadFailure::permission: return with_subject("没有写入权限", facts.path);
        case DownloadFailure::name_too_long: return "文件名太长，文件系统不接受";
        case DownloadFailure::file_io: return with_subject("读写文件失败", facts.path);
        case DownloadFailure::file_busy: return with_subject("文件正被另一个下载任务写入", facts.path);
        case DownloadFailure::name_clash: return with_subject("同名文件已存在，且不是本程序下载的", facts.path);
        case DownloadFailure::file_replaced: return with_subject("下载中的文件被删除或替换了，已停止；重试将重新下载", facts.path);
        case DownloadFailure::unsafe_path: return with_subject("路径中有符号链接，为安全起见没有写入", facts.path);
        case DownloadFailure::bad_address: return "下载地址无效（只支持 http 和 https 地址）";
        case DownloadFailure::checksum_mismatch: return "SHA-256 校验失败";
        case DownloadFailure::size_mismatch: return "大小与模型文件列表不符";
        case DownloadFailure::other: break;
    }
    return "下载失败（详情见日志）";
}

DownloadOutcome failed_outcome(const std::exception& error) {
    // The text of a DownloadError is already meant for the user, so what() becomes the reason
    // here, while the other branches put it in the detail.
    if (const auto* known = dynamic_cast<const DownloadError*>(&error)) {
        DownloadOutcome outcome;
        outcome.end = DownloadEnd::failed;
        outcome.failure = known->failure;
        outcome.reason = known->what();
        outcome.detail = known->detail;
        return outcome;
    }
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
        FailureFacts facts;
        facts.failure = http->failure;
        facts.http_status = http->http_status;
        facts.host = http->host;
        facts.proxy_reason = http->proxy_reason;
        facts.connected = http->connected;
        // The answer check's own refusals are worded already and say more.
        DownloadOutcome outcome = make_outcome(facts, http->what());
        // Only http_other lets the exception's own reason win; every other kind keeps the standard
        // wording even when a reason is set.
        if (facts.failure == DownloadFailure::http_other && !http->reason.empty()) outcome.reason = http->reason;
        // retry_verdict needs this flag to tell a connection that broke off from one that was
        // refused.
        outcome.was_connected = http->connected;
        outcome.retry_after = http->retry_after;
        return outcome;
    }
    // filesystem_error derives from system_error, so it must be tested first; the later branch
    // would lose the path.
    if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        FailureFacts facts;
        facts.failure = failure_of_errno(fs_error->code().value());
        facts.path = fs_error->path1().string();
        DownloadOutcome outcome = make_outcome(facts, fs_error->what());
        const int code = fs_error->code().value();
        if (code == ENOTDIR || code == EEXIST) {
            // A file stands where a folder is needed: name that file.
            std::filesystem::path place = fs_error->path1();
            std::error_code ignored;
            // Climbs to the nearest entry that exists: for "/a/b/c" with a plain file at "/a/b",
            // it stops at "/a/b". The comparison with the parent ends the loop at the root, which
            // is its own parent.
            while (place.has_parent_path() && place.parent_path() != place &&
                   !std::filesystem::exists(place, ignored))
                place = place.parent_path();
            outcome.reason = "路径上有一个同名文件，不是文件夹: " + place.string();
        }
        return outcome;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        FailureFacts facts;
        // Only these two categories hold errno numbers. std::io_errc::stream, for example, has the
        // value 1, which is EPERM on Linux and would be reported as missing permission.
        facts.failure = system->code().category() == std::generic_category() ||
                                system->code().category() == std::system_category()
                            ? failure_of_errno(system->code().value())
                            : DownloadFailure::other;
        return make_outcome(facts, system->what());
    }
    FailureFacts facts;
    facts.failure = DownloadFailure::other;
    // Whatever the engine words for the user comes as a DownloadError; any
    // other exception is told by its kind, its text kept for the log.
    return make_outcome(facts, error.what());
}

DownloadOutcome failed_outcome(std::exception_ptr error) {
    try {
        // Rethrowing a null pointer is undefined, so it is skipped and ends in the generic failure
        // below, as does a thrown object that is not a std::exception.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return failed_outcome(e);
    } catch (...) {
    }
    FailureFacts facts;
    return make_outcome(facts, "unknown failure");
}

// "No space left" is true at "space", the second word. "http 和 https" is false, because the bytes
// of 和 set the count back to 0.
bool has_ascii_sentence(const std::string& text) {
    // Two English words in a row, separated by blanks or light punctuation.
    int words = 0;
    size_t i = 0;
    while (i < text.size()) {
        // isalpha is undefined for negative values, which UTF-8 bytes become where char is signed.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalpha(c)) {
            size_t j = i;
            while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
            // A single letter is no word and restarts the count, so "a file" reaches only 1.
            const bool is_word = j - i >= 2;
            size_t k = j;
            while (k < text.size() && (text[k] == ' ' || text[k] == ',' || text[k] == '\'')) ++k;
            // The gap must hold a real blank: "disk, full" counts as two words, "disk,full" does
            // not.
            const bool spaced = k > j && text.substr(j, k - j).find(' ') != std::string::npos;
            words = is_word ? words + 1 : 0;
            if (words >= 2) return true;
            // Must follow the test for two words, since the second word may end the text with no
            // blank after it.
            if (!spaced) words = 0;
            i = k;
        } else {
            words = 0;
            ++i;
        }
    }
    return false;
}

std::string folder_write_problem(const std::string& folder) {
    namespace fs = std::filesystem;
    if (folder.empty()) return "";
    std::error_code error;
    // A relative name such as "downloads" has no parent to climb to; made absolute, it leads up to
    // the current folder.
    fs::path place = fs::absolute(folder, error);
    if (error) place = folder;
    // A folder still to be created is written where its nearest existing parent is.
    while (!fs::exists(place, error) && place.has_parent_path() && place.parent_path() != place)
        place = place.parent_path();
    if (fs::exists(place, error) && !fs::is_directory(place, error)) {
        return "路径上有一个同名文件，不是文件夹: " + place.string();
    }
    // Creating an entry in a folder takes both write and search permission. Nothing is created
    // here, so the answer holds only for this moment.
    if (::access(place.c_str(), W_OK | X_OK) != 0) {
        FailureFacts facts;
        // errno is read before any other call can overwrite it.
        facts.failure = failure_of_errno(errno);
        facts.path = place.string();
        return failure_reason(facts);
    }
    return "";
}

// The history status a transfer's end is recorded with.
std::string history_status(const DownloadOutcome& outcome) {
    // The three successful ends share one status, so the history cannot tell them apart.
    switch (outcome.end) {
        case DownloadEnd::completed:
        case DownloadEnd::verified:
        case DownloadEnd::up_to_date: return "completed";
        case DownloadEnd::stopped: return "stopped";
        case DownloadEnd::paused: return "paused";
        case DownloadEnd::failed: break;
    }
    return "error";
}

RetryVerdict retry_verdict(const DownloadOutcome& outcome) {
    switch (outcome.failure) {
        case DownloadFailure::timeout:
        case DownloadFailure::server_error:
        case DownloadFailure::other:  // an answer cut short, among others
            return RetryVerdict::again;
        case DownloadFailure::connect:
            // A reset or a cut-short answer passes on the next try as often
            // as not; a refused connection may be a server restarting.
            return outcome.was_connected ? RetryVerdict::again : RetryVerdict::once;
        case DownloadFailure::http_other:
            return outcome.http_status == 408 || outcome.http_status == 429 ? RetryVerdict::again
                                                                           : RetryVerdict::never;
        case DownloadFailure::none:
        case DownloadFailure::not_found:
        case DownloadFailure::auth:
        case DownloadFailure::name_lookup:
        case DownloadFailure::tls:
        case DownloadFailure::proxy:
        case DownloadFailure::disk_full:
        case DownloadFailure::read_only:
        case DownloadFailure::permission:
        case DownloadFailure::name_too_long:
        case DownloadFailure::file_io:
        case DownloadFailure::file_busy:
        case DownloadFailure::name_clash:
        case DownloadFailure::file_replaced:
        case DownloadFailure::unsafe_path:
        case DownloadFailure::bad_address:
        case DownloadFailure::checksum_mismatch:
        case DownloadFailure::size_mismatch:
            return RetryVerdict::never;
    }
    return RetryVerdict::never;
}

DownloadError size_mismatch_error(std::int64_t listed, std::int64_t received) {
    FailureFacts facts;
    facts.failure = DownloadFailure::size_mismatch;
    return DownloadError(facts.failure,
                         failure_reason(facts) + "（列表中为 " + quorlin::format_size(listed) + "，服务器的文件为 " +
                             quorlin::format_size(received) + "）",
                         "listed " + std::to_string(listed) + " bytes, received " + std::to_string(received));
}

// The combined text survives a later failed_outcome unchanged, because that copies a
// DownloadError's what() into the reason.
DownloadError folder_failure(const std::exception& error) {
    const DownloadOutcome outcome = failed_outcome(error);
    return DownloadError(outcome.failure, "无法创建下载文件夹，" + outcome.reason, outcome.detail);
}
