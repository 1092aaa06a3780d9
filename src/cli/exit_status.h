#pragma once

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
constexpr int server = 8;   // any other error answer
constexpr int checksum = 9; // the file is not the SHA-256 it must be
}  // namespace exit_status

// The status one file's failure gives the run.
int exit_status_for(DownloadFailure failure);

// The status of a run whose files ended with `a` and `b`: the higher one,
// so a script sees the worst thing that happened to any file.
int worst_exit_status(int a, int b);
