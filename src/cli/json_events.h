#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "downloader/download_outcome.h"

// quorlin-dl --json: one JSON object per line on standard output, so that a
// script need not read the Chinese lines meant for people. Keys and values
// that a script compares are English; a reason is the Chinese text the user
// would read, for showing. The manual page lists every key.

// How a file of the run ended, as "outcome" says it: "completed",
// "verified", "up_to_date", "failed", "stopped".
const char* outcome_word(DownloadEnd end);

struct FileReport {
    std::string path;      // where the file goes; "" when there is none (a list line that is no address)
    std::string address;   // as given; "" when there is none
    std::optional<std::int64_t> size;  // the listing's, the server's, or the file's; none when unknown
    std::string sha256;    // of the file as written, or as listed; "" when unknown
    std::string outcome;   // outcome_word, for "end"
    std::string reason;    // Chinese; "" when it did not fail
    int exit_class = 0;    // the exit status this file alone would give
    int line = 0;          // the list's line, for a line that could not be used
};

// {"event":"start","path":…,"address":…,"size":…}
std::string start_record(const FileReport& file);
// {"event":"end","path":…,"address":…,"size":…,"sha256":…,"outcome":…,"reason":…,"exit_class":…}
std::string end_record(const FileReport& file);
// --dry-run: {"event":"plan", …, "action":"download"|"up_to_date"|"left_alone"|"fails", "reason":…}
std::string plan_record(const FileReport& file, const std::string& action);

struct RunReport {
    size_t files = 0;
    size_t completed = 0;  // up to date ones too
    size_t failed = 0;
    size_t unusable = 0;   // list lines and listed files that could not be used
    int exit_status = 0;
    int signal = 0;        // what interrupted the run; 0 when nothing did
};
// {"event":"run_end","files":…,"completed":…,"failed":…,"unusable":…,"exit_status":…,"interrupted":…}
std::string run_end_record(const RunReport& run);
