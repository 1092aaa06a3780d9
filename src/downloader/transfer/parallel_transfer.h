#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config_manager/config_manager.h"
#include "downloader/transfer/buffer_budget.h"
#include "downloader/transfer/speed_budget.h"
#include "downloader/http/http_session.h"
#include "downloader/transfer/transfer_run.h"

// Sizes behind the choice between one stream and several connections.
struct ParallelTuning {
    // Below this many bytes still to fetch one stream is kept: extra
    // connections each cost a TLS handshake to the CDN, and a tokenizer or a
    // config file is done on one stream before they would pay off.
    std::int64_t min_bytes = 16 << 20;
    // Bytes of one task held in memory ahead of the partial file.
    size_t buffer_cap = 32 << 20;
    // Bytes all tasks of one engine hold together (see BufferBudget): two
    // downloads at full speed, or many slower ones sharing it.
    size_t all_buffers_cap = 64 << 20;
    // A running range is only split when both halves keep at least this much.
    std::int64_t min_steal = 256 << 10;
    // How long the first stream runs before the choice (see SplitProbe). On
    // a capped link every moment of it runs at one connection's speed; on a
    // long round trip TCP's slow start is still under way by then, so such a
    // link is split either way, as it should be.
    std::chrono::milliseconds probe{200};
    // A first stream at least this fast (bytes/s) is kept alone: about what a
    // gigabit line carries, where one stream fills the line.
    double fast_stream = 100.0 * (1 << 20);
};

// Where the single stream handed over: its final address, the end of the
// partial file (whose hash is up to date) and the file's total size.
struct ParallelStart {
    std::string final_url;  // after redirects; every range asks for it directly
    std::int64_t resume_pos = 0;
    std::int64_t total = 0;
};

// Where a final address that expired can be looked up again, once per `download`.
struct ReResolve {
    std::string url;
    ProxyMap proxies;
    bool is_used = false;
};

// One attempt over several connections, driven on the caller's thread by one
// curl multi handle. The file is written only as an in-order prefix through
// PartialFile; ranges that arrive ahead wait in a reorder buffer.
class ParallelTransfer {
public:
    enum class End { completed, stopped, superseded, ended_short, single_stream };

    struct Settings {
        TransferOptions transfer;
        std::function<std::chrono::steady_clock::time_point()> clock;
        ParallelTuning tuning;
        ProxyMap proxies;
        std::chrono::seconds timeout{30};
        int connections = 8;
        std::vector<std::pair<std::string, std::string>> headers;  // sent with every range
        // Inside act(), once the whole file is on disk: sends the final status
        // (a check of the file may still fail it). Without it, "完成".
        std::function<void()> on_whole_file;
        BufferBudget* budget = nullptr;  // required; shared with the engine's other tasks
        AccessToken access_token;  // each range and a new lookup judge it for their own address
        SpeedBudget* speed = nullptr;  // the engine's limit for all connections; none when null
    };

    ParallelTransfer(TransferRun& run, Settings settings);
    ~ParallelTransfer();
    ParallelTransfer(const ParallelTransfer&) = delete;
    ParallelTransfer& operator=(const ParallelTransfer&) = delete;

    // Throws like a single-stream attempt: an HttpError after reporting it,
    // anything else (the file system) unreported.
    End run(const ParallelStart& start, ReResolve& re_resolve);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
