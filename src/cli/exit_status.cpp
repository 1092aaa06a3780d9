#include "cli/exit_status.h"

#include <algorithm>

int exit_status_for(DownloadFailure failure) {
    switch (failure) {
        case DownloadFailure::none: return exit_status::success;
        case DownloadFailure::auth: return exit_status::auth;
        case DownloadFailure::not_found:
        case DownloadFailure::server_error:
        case DownloadFailure::http_other:
        case DownloadFailure::size_mismatch: return exit_status::server;
        case DownloadFailure::name_lookup:
        case DownloadFailure::connect:
        case DownloadFailure::timeout:
        case DownloadFailure::tls:
        case DownloadFailure::proxy: return exit_status::network;
        case DownloadFailure::disk_full:
        case DownloadFailure::read_only:
        case DownloadFailure::permission:
        case DownloadFailure::name_too_long:
        case DownloadFailure::file_io:
        case DownloadFailure::file_busy:
        case DownloadFailure::name_clash:
        case DownloadFailure::file_replaced:
        case DownloadFailure::unsafe_path: return exit_status::file_io;
        case DownloadFailure::checksum_mismatch: return exit_status::checksum;
        case DownloadFailure::bad_address:
        case DownloadFailure::other: return exit_status::generic;
    }
    return exit_status::generic;
}

int failed_file_status(DownloadFailure failure) {
    return worst_exit_status(exit_status::generic, exit_status_for(failure));
}

// Network (4) and file_io (3) give 4; success (0) never hides a failure.
int worst_exit_status(int a, int b) { return std::max(a, b); }

int exit_status_of(const RunEnd& end) {
    if (end.signal != 0) return interrupted_status(end.signal);
    int status = exit_status::success;
    for (const FileEnd& file : end.files) {
        if (!file.ok) status = worst_exit_status(status, failed_file_status(file.failure));
    }
    if (end.unused_input) status = worst_exit_status(status, exit_status::generic);
    return status;
}
