#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// Half-open byte range [start, end).
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t size() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

// Which bytes of a file are free, which are in flight on which connection and
// how fast each connection brings them; and from that, what an idle
// connection does next. The loop that drives the connections only reports to
// it and asks it.
//
// The work goes out in proportion to speed. A holder far slower than its
// peers keeps only what it brings while a peer fetches a piece; the rest of
// its range goes back to the free list for the next idle holder. The range
// at the head of the file, which everything behind it waits for, gets a
// second copy when its holder is slow or silent (a range anywhere that goes
// silent gets one too). With nothing free left, an idle holder takes the part
// of the largest range still running that its holder would bring last; once
// the ranges left are too small to split, a proven holder copies the one a
// slow holder would end last.
//
// A range in flight may have several holders (the original and its copies,
// three at most); each reads it in order from where it stood, and whichever
// is further on brings the new bytes. The range is done when one reaches its
// end, and the others are dropped.
class RangeBook {
public:
    using Clock = std::chrono::steady_clock;

    struct Tuning {
        std::int64_t piece = 1 << 20;
        // A running range is only split when both parts keep this much.
        std::int64_t min_steal = 256 << 10;
        // A holder counts as silent after this long without an answer or
        // without bytes; three times the download's median wait for an
        // answer when that is longer.
        std::chrono::milliseconds patience{1500};
        // A holder's speed is set against its peers' once it has run this
        // long since its answer (twice its own wait for the answer when
        // that is longer, a few round trips), and the speed judged is that
        // of the last half of it: a new connection's slow start is not held
        // against it.
        std::chrono::milliseconds judge_after{150};
        // Slower than this share of its peers' median speed is slow.
        double slow_share = 0.5;
        // What waited in a connection we held back arrives at once when it
        // goes on: bytes within this long of that say nothing of its speed.
        std::chrono::milliseconds after_hold{50};
        // How far past the head of the file bytes may arrive before they
        // must wait for it (what the reorder buffer holds): a slow range
        // within this reach holds the file back as soon as the others get
        // there, and gets a second copy.
        std::int64_t reach = 0;
    };

    enum class Kind { piece, copy, steal };
    struct Work {
        Kind kind = Kind::piece;
        ByteRange bytes;
    };

    // What a delivery brought: the new bytes are [from, to) (none when
    // from >= to); `range_done` when the range is complete with it, and then
    // `drop` names the other holders, which have nothing left to do.
    struct Delivery {
        std::int64_t from = 0;
        std::int64_t to = 0;
        bool range_done = false;
        std::vector<int> drop;
    };

    RangeBook(std::int64_t from, std::int64_t to, Tuning tuning);

    // Registers `holder` on `bytes`, which must be free (the first stream's
    // own range, say). The bytes leave the free list.
    void hold(int holder, ByteRange bytes, Clock::time_point now);
    // Work for an idle `holder`, registered to it; none when there is none.
    // A copy of a range only slow, not silent, goes to a `proven` holder
    // alone (its connection just brought a range whole), and so do the free
    // bytes at the head of the file while others are free: a new
    // connection may well be slow itself.
    std::optional<Work> assign(int holder, Clock::time_point now, bool proven = true);
    // The range that most needs another copy, for which a busy holder
    // might make room; -1 when none does: a silent one without a copy, or
    // one at the head of the file or within reach of it while all its
    // holders are slow or silent. The lowest first.
    int laggard(Clock::time_point now, bool slow_too = true) const;
    // Whether the first byte the file lacks is free: nobody fetches it yet.
    bool head_is_free() const { return has_free() && head_job() < 0; }
    // Slow holders keep what they bring in the time their peers take for a
    // piece; the rest of their ranges goes back to the free list. Once per
    // range: a range cut back reads no further. (assign() does it first.)
    void cut_slow_ranges(Clock::time_point now);
    // The holders found slow since the last call, each once: their
    // connections are not worth keeping.
    std::vector<int> take_found_slow();
    void answered(int holder, Clock::time_point now);
    Delivery deliver(int holder, std::int64_t at, std::int64_t size, Clock::time_point now);
    // The holder stops (its request ended, failed or was dropped). Bytes of
    // its range that no other holder covers go back to the free list.
    void release(int holder);
    // Shortens a holder's range to end at `end` (the server sent less than
    // asked); the bytes after go back to the free list.
    void shorten(int holder, std::int64_t end);
    // Lets an open-ended holder read on past its range's end into the free
    // bytes that follow it (a piece, or up to `up_to`); false when the next
    // bytes are not free.
    bool extend(int holder, std::int64_t up_to);
    // A holder we hold back ourselves (its bytes would not fit the buffer)
    // is not judged meanwhile, and the time it waits is not its own.
    void set_paused(int holder, bool paused, Clock::time_point now);
    // After a wait of the whole transfer (the pause gate): nobody was slow.
    void restart_clocks(Clock::time_point now);

    bool is_held(int holder) const { return holders_.count(holder) > 0; }
    ByteRange range_of(int holder) const;
    // Where the holder's next byte belongs.
    std::int64_t cursor_of(int holder) const;
    bool has_partner(int holder) const;
    bool has_free() const { return !free_.empty(); }
    std::int64_t first_free() const { return free_.begin()->first; }
    // Every byte from `from` to `to` delivered.
    bool is_complete() const { return free_.empty() && jobs_.empty(); }

private:
    struct Job {
        std::int64_t end = 0;
        std::int64_t frontier = 0;  // first byte not yet delivered by any holder
        std::vector<int> holders;
        bool cut = false;  // cut back to its holder's speed once; it reads no further
    };
    struct Holder {
        int job = 0;
        std::int64_t cursor = 0;
        Clock::time_point started{};
        std::optional<Clock::time_point> answered_at;
        Clock::duration answer_wait{};
        Clock::time_point last_bytes{};
        std::int64_t delivered = 0;  // since answered_at
        // How long it has run since its answer, the time we held it back
        // left out: `run_before` up to its last pause, and since `run_from`.
        Clock::duration run_before{};
        Clock::time_point run_from{};
        std::optional<Clock::time_point> burst_until;  // after a hold
        // (running time, bytes delivered) now and then: its speed of late,
        // which a new connection's slow start leaves behind.
        std::deque<std::pair<Clock::duration, std::int64_t>> marks;
        bool is_paused = false;
        bool found_slow = false;
    };

    int open_job(ByteRange bytes);
    void attach(int holder, int job, std::int64_t cursor, Clock::time_point now);
    void give_back(ByteRange range);
    bool is_silent(const Holder& h, Clock::time_point now, std::chrono::nanoseconds patience) const;
    // Its speed once it may be judged; -1 before.
    double judged_rate(const Holder& h, Clock::time_point now) const;
    bool needs_copy(int job, int head, Clock::time_point now, bool slow_too, std::chrono::nanoseconds wait) const;
    bool is_slow(int holder, Clock::time_point now) const;
    // The job whose frontier is the first byte the file still lacks; -1 when
    // that byte is free.
    int head_job() const;
    std::chrono::nanoseconds median_answer_wait() const;
    std::chrono::nanoseconds patience() const;
    std::chrono::nanoseconds judge_after(const Holder& h) const;
    static Clock::duration running_time(const Holder& h, Clock::time_point now);
    static double rate_of(const Holder& h, Clock::time_point now);
    double median_rate(int except, Clock::time_point now) const;
    void remember_rate(const Holder& h, Clock::time_point now);

    Tuning tuning_;
    std::map<std::int64_t, std::int64_t> free_;  // start -> end, never touching
    std::map<int, Job> jobs_;
    std::map<int, Holder> holders_;
    std::vector<std::chrono::nanoseconds> answer_waits_;
    std::deque<double> recent_rates_;  // of ranges finished lately
    std::vector<int> found_slow_;
    int next_job_ = 0;
};
