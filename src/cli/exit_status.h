#pragma once

#include <vector>

#include "downloader/download_outcome.h"

// quorlin-dl's exit statuses. The classes follow wget's documented ones
// where they fit, so scripts written for it read ours the same way.
namespace exit_status {
constexpr int success = 0;
constexpr int generic = 1;
constexpr int usage = 2;
constexpr int file_io = 3;  // disk full, read-only, name clash, ...
constexpr int network = 4;  // lookup, refused, timeout, TLS, proxy
constexpr int auth = 6;     // 401, 403
constexpr int server = 8;   // any other error answer, or a file of another size than listed
constexpr int checksum = 9; // the file is not the SHA-256 it must be
}  // namespace exit_status

// Every status quorlin-dl exits with is decided by the functions below:
// no other file composes a number of its own.

// The class of one failure (`none`: success).
int exit_status_for(DownloadFailure failure);
// The status one failed file (or a run that ends on a failure before its
// downloads) gives: its class, and never below `generic`, so a file that
// ended without a classed failure (stopped, say) still fails the run.
int failed_file_status(DownloadFailure failure);
// A run a signal ended; simple enough for a signal handler to use.
constexpr int interrupted_status(int signal) { return 128 + signal; }

// The higher of two statuses, so a script sees the worst thing that
// happened to any file.
int worst_exit_status(int a, int b);

// How one file of a run ended.
struct FileEnd {
    bool ok = false;
    DownloadFailure failure = DownloadFailure::none;  // when not ok
};

// How a whole run of downloads ended.
struct RunEnd {
    std::vector<FileEnd> files;
    // A list line that could not be used, or a model's file refused for its
    // path: each counts as a failed file.
    bool unused_input = false;
    int signal = 0;  // the signal that interrupted it; 0 when none
};

int exit_status_of(const RunEnd& end);
