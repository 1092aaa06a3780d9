#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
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
// connection does next: the lowest free piece, a second copy of a range that
// holds the others back, or half of the largest range still running. The loop
// that drives the connections only reports to it and asks it.
//
// A range in flight may have two holders (the original and a second copy);
// both read it in order from where it stood, and whichever is further on
// brings the new bytes. The range is done when either reaches its end.
class RangeBook {
public:
    using Clock = std::chrono::steady_clock;

    struct Tuning {
        std::int64_t piece = 1 << 20;
        // A running range is only split when both halves keep this much.
        std::int64_t min_steal = 256 << 10;
        // A holder counts as held back after this long without an answer or
        // without bytes, and its speed is judged only after this long; three
        // times the download's median wait for an answer when that is longer.
        std::chrono::milliseconds patience{1500};
        // Slower than this share of its peers' median speed is held back.
        double slow_share = 0.2;
    };

    enum class Kind { piece, copy, steal };
    struct Work {
        Kind kind = Kind::piece;
        ByteRange bytes;
    };

    // What a delivery brought: the new bytes are [from, to) (none when
    // from >= to); `range_done` when the range is complete with it, and then
    // `drop` names the other holder, which has nothing left to do (-1: none).
    struct Delivery {
        std::int64_t from = 0;
        std::int64_t to = 0;
        bool range_done = false;
        int drop = -1;
    };

    RangeBook(std::int64_t from, std::int64_t to, Tuning tuning);

    // Registers `holder` on `bytes`, which must be free (the first stream's
    // own range, say). The bytes leave the free list.
    void hold(int holder, ByteRange bytes, Clock::time_point now);
    // Work for an idle `holder`, registered to it; none when there is none.
    std::optional<Work> assign(int holder, Clock::time_point now);
    // The most held-back range without a second copy, for which a busy
    // holder might make room; -1 when none is.
    int laggard(Clock::time_point now) const;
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
    // is not judged meanwhile.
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
    };
    struct Holder {
        int job = 0;
        std::int64_t cursor = 0;
        Clock::time_point started{};
        std::optional<Clock::time_point> answered_at;
        Clock::time_point last_bytes{};
        std::int64_t delivered = 0;  // since answered_at
        bool is_paused = false;
    };

    int open_job(ByteRange bytes);
    void attach(int holder, int job, std::int64_t cursor, Clock::time_point now);
    void give_back(ByteRange range);
    bool is_held_back(const Holder& h, Clock::time_point now, double median_rate,
                      std::chrono::nanoseconds patience) const;
    std::chrono::nanoseconds patience() const;
    static double rate_of(const Holder& h, Clock::time_point now);
    double median_rate(int except, Clock::time_point now) const;
    void remember_rate(const Holder& h, Clock::time_point now);

    Tuning tuning_;
    std::map<std::int64_t, std::int64_t> free_;  // start -> end, never touching
    std::map<int, Job> jobs_;
    std::map<int, Holder> holders_;
    std::vector<std::chrono::nanoseconds> answer_waits_;
    std::deque<double> recent_rates_;  // of ranges finished lately
    int next_job_ = 0;
};
