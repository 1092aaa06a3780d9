#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Sizes and times behind splitting a download over several connections.
struct ParallelTuning {
    // Below this many bytes still to fetch one stream is kept: extra
    // connections each cost a TLS handshake to the CDN, and a tokenizer or a
    // config file is done on one stream before they would pay off...
    std::int64_t min_bytes = 16 << 20;
    // ... unless the stream is so slow (a connection the CDN holds back)
    // that the rest would still take longer than this on it; a file smaller
    // than `min_probe_bytes` (or `min_bytes`, if that is less) keeps one
    // stream whatever its speed.
    std::chrono::milliseconds long_stream{2000};
    std::int64_t min_probe_bytes = 1 << 20;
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
    // A range without an answer or without bytes for this long (or three
    // times the download's usual wait for an answer) gets a second copy.
    std::chrono::milliseconds patience{1500};
    // A connection's speed is set against the others' after this long (or
    // twice the usual wait for an answer); one slower than `slow_share` of
    // their median keeps what it brings while they fetch a piece, and at the
    // head of the file it gets a second copy.
    std::chrono::milliseconds judge_after{150};
    double slow_share = 0.5;
    // A server's Retry-After on a range is honoured up to this long.
    std::chrono::seconds max_retry_after{30};
    // An expired address is looked up again at most this often.
    std::chrono::milliseconds re_resolve_gap{3000};
};
