#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_manager/config_manager.h"
#include "downloader/download_outcome.h"
#include "downloader/http/access_token.h"
#include "downloader/http/http_session.h"
#include "downloader/http/validator.h"
#include "downloader/transfer/buffer_budget.h"
#include "downloader/transfer/parallel_tuning.h"
#include "downloader/transfer/transfer_run.h"

// Where a final address that expired can be looked up again, and when it
// last was.
class SpeedBudget;

struct ReResolve {
    std::string url;
    ProxyMap proxies;
    std::optional<std::chrono::steady_clock::time_point> last;
};

// A file on disk longer than the server's whole file: no byte of the server's
// can continue it, and emptying it is no engine's call. Fails at once with
// DownloadFailure::name_clash, the file left as it is.
DownloadError longer_than_server(std::int64_t on_disk, std::int64_t total);

// One attempt of a download, driven on the caller's thread by one multi
// handle from its first byte. The first request is the whole rest of the file
// (a plain GET for a new one). When that stream is slow and the file large,
// it goes on as the range at the head of the file and other connections join
// it with ranges of their own; a range book decides who fetches what. The file
// is written only as an in-order prefix; ranges that arrive ahead wait in a
// reorder buffer. A range that fails is fetched again on its own; the attempt
// fails when the download as a whole stops moving.
class TransferLoop {
public:
    // How an attempt ended; set once, by whatever ended it first.
    enum class End {
        // Every byte is on disk (or was before this attempt asked for
        // anything): the engine checks and settles the file.
        whole_file,
        stopped,
        // Paused: the prefix is on disk, the connections are closed, and
        // 继续 starts a new run from the file.
        paused,
        // The answers ended before the file did; what arrived is on disk.
        ended_short,
        // A resuming request got a piece of another version of the file;
        // nothing of it was written, and the partial file must start over.
        file_changed,
        // `failure` says why; an HttpError was reported to the user already.
        failed,
    };

    struct Result {
        End end = End::ended_short;
        std::exception_ptr failure;
        // whole_file: nothing was written, the file was complete already.
        bool was_on_disk = false;
        // Ranges were refused: the rest of the download goes over one stream.
        bool ranges_refused = false;
        // An answer was accepted that writes the file from byte 0.
        bool started_fresh = false;
    };

    struct Settings {
        TransferOptions transfer;
        std::function<std::chrono::steady_clock::time_point()> clock;
        ParallelTuning tuning;
        ProxyMap proxies;
        std::chrono::seconds timeout{30};
        int connections = 8;
        std::vector<std::pair<std::string, std::string>> headers;  // sent with every request
        // Of the version on disk (empty: none known). A resuming request and
        // every range send it as If-Range, and an answer of another version
        // is never written.
        Validator validator;
        AccessToken access_token;  // each request, hop and new lookup judges it for its own address
        SpeedBudget* speed = nullptr;  // the engine's limit for all connections; none when null
        std::string hub_host;  // whose ETag states the file's SHA-256
        // Before the file is opened for an answer of known size: throws
        // DownloadError(disk_full) when the bytes still to come do not fit
        // beside what other downloads hold, else holds them for this one.
        // Unset: the plain free-space check.
        std::function<void(std::int64_t still_to_come)> reserve_space;
        // As bytes reach the file: how many are still to come.
        std::function<void(std::int64_t still_to_come)> space_landed;
        BufferBudget* budget = nullptr;  // required; shared with the engine's other tasks
        // False once ranges were refused earlier in the download.
        bool may_split = true;
        // For a server that names no version: the partial file's last bytes.
        // The first request asks from where they begin, and they must come
        // again, equal, before anything of that answer is appended; when
        // they differ the server's file changed (End::file_changed).
        std::string overlap;
    };

    TransferLoop(TransferRun& run, Settings settings);
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // From `resume_pos` (the partial file's size; its hash is up to date).
    Result run(std::int64_t resume_pos, std::int64_t known_total, ReResolve& re_resolve);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
