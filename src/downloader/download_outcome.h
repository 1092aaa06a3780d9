#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

// Why a download failed. Both front ends act on this (the window's reason and
// buttons, quorlin-dl's exit status); the display text is made from it and
// never parsed back.
enum class DownloadFailure {
    none,
    // The server answered, but not with the file.
    not_found,     // 404, 410
    auth,          // 401, 403
    server_error,  // 5xx
    http_other,    // any other error status, or an answer that cannot be used
    // The network.
    name_lookup,  // a host name does not resolve
    connect,      // refused or unreachable
    timeout,      // no connection, or no data, within the time limit
    tls,          // the TLS handshake or the certificate
    proxy,        // the SOCKS5 proxy failed or refused
    // The file system.
    disk_full,
    read_only,
    permission,
    name_too_long,
    file_io,    // any other failure to read or write the file
    file_busy,  // another download, in this process or another, writes the file
    name_clash, // a file the program did not write stands under the name
    // The file being written was deleted, moved away or replaced meanwhile:
    // what the program wrote is not what stands there.
    file_replaced,
    unsafe_path,  // a symlink on the way below the download folder
    // The address itself.
    bad_address,
    // The content.
    checksum_mismatch,
    // The server's file is not as long as the listing it came from says:
    // another file, or one cut short or padded on its way from storage.
    size_mismatch,
    other,
};

// How one `download` of a task ended.
enum class DownloadEnd {
    completed,  // complete; no digest was stated to compare with
    verified,   // complete and equal to the stated SHA-256
    up_to_date, // the whole file was on disk already; nothing was written
    failed,     // see `failure`
    stopped,
    paused,     // the user paused it; 继续 starts a new run from the file
};

struct DownloadOutcome {
    DownloadEnd end = DownloadEnd::failed;
    DownloadFailure failure = DownloadFailure::none;
    long http_status = 0;  // the answer's status where the failure is one
    // A network failure after the connection stood (a reset, a cut-short
    // answer, no data in time) rather than before (refused, no answer).
    bool was_connected = false;
    // The server asked for this much rest before the next request.
    std::optional<std::chrono::seconds> retry_after;
    std::string reason;    // short, Chinese, for the user ("服务器上没有这个文件 (404)")
    std::string detail;    // technical, for the event log only

    bool is_complete() const {
        return end == DownloadEnd::completed || end == DownloadEnd::verified || end == DownloadEnd::up_to_date;
    }
};

// Thrown inside the engine where the kind of a failure is known at the spot
// (another writer holds the file, too little space, ...); its message is the
// user's reason, in Chinese. The engine's boundary turns it into the outcome.
class DownloadError : public std::runtime_error {
public:
    DownloadError(DownloadFailure failure, const std::string& reason, std::string detail = "")
        : std::runtime_error(reason), failure(failure), detail(std::move(detail)) {}
    DownloadFailure failure;
    std::string detail;
};
