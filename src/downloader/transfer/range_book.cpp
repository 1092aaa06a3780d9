/*
 * Shares out a span of bytes among numbered holders. Bytes nobody reads are kept in free_ as start
 * and end; bytes being read belong to a job, whose frontier is the first byte not yet delivered. A
 * job has one holder, or two once a slow one has been given a copy. assign() picks the work,
 * deliver() moves the frontier and ends a finished job, and release() returns what is undelivered
 * to free_ when the last holder leaves. The timing methods judge holders by their waits and
 * speeds, from times the caller passes in.
 */
#include "downloader/transfer/range_book.h"

#include <algorithm>
#include <iterator>

using std::chrono::nanoseconds;

RangeBook::RangeBook(std::int64_t from, std::int64_t to, Tuning tuning) : tuning_(tuning) {
    // A piece of zero bytes would let assign() hand out empty work without ever using up the free
    // range.
    tuning_.piece = std::max<std::int64_t>(1, tuning_.piece);
    if (to > from) free_.emplace(from, to);
}

int RangeBook::open_job(ByteRange bytes) {
    const int id = next_job_++;
    jobs_[id] = Job{bytes.end, bytes.start, {}};
    return id;
}

void RangeBook::attach(int holder, int job, std::int64_t cursor, Clock::time_point now) {
    // A holder reads for one job at a time, so its earlier job is let go first.
    release(holder);
    jobs_.at(job).holders.push_back(holder);
    Holder h;
    h.job = job;
    h.cursor = cursor;
    h.started = now;
    h.last_bytes = now;
    holders_[holder] = h;
}

void RangeBook::hold(int holder, ByteRange bytes, Clock::time_point now) {
    // Takes the bytes out of the free list, wherever they lie in it.
    auto it = free_.upper_bound(bytes.start);
    // First the free range that starts at or before the bytes. With [0, 100) free, holding [40,
    // 60) leaves [0, 40) and [60, 100).
    if (it != free_.begin()) {
        auto prev = std::prev(it);
        if (prev->second > bytes.start) {
            const std::int64_t old_end = prev->second;
            if (prev->first < bytes.start) prev->second = bytes.start;
            else free_.erase(prev);
            if (old_end > bytes.end) free_.emplace(bytes.end, old_end);
        }
    }
    // Then the ranges that start inside the bytes: for [40, 60), a free [50, 80) shrinks to [60,
    // 80).
    for (it = free_.lower_bound(bytes.start); it != free_.end() && it->first < bytes.end;) {
        const std::int64_t old_end = it->second;
        it = free_.erase(it);
        if (old_end > bytes.end) free_.emplace(bytes.end, old_end);
    }
    attach(holder, open_job(bytes), bytes.start, now);
}

std::optional<RangeBook::Work> RangeBook::assign(int holder, Clock::time_point now) {
    // Done before any choice, so the holder's own unfinished bytes are free again and it is not
    // compared with itself.
    release(holder);
    const int slow = laggard(now);
    if (slow >= 0) {
        const Job& job = jobs_.at(slow);
        // The copy starts at the frontier, not at the range's start, so delivered bytes are not
        // fetched again.
        const ByteRange rest{job.frontier, job.end};
        attach(holder, slow, rest.start, now);
        return Work{Kind::copy, rest};
    }
    if (!free_.empty()) {
        auto it = free_.begin();
        const ByteRange piece{it->first, std::min(it->second, it->first + tuning_.piece)};
        const std::int64_t rest_end = it->second;
        free_.erase(it);
        if (piece.end < rest_end) free_.emplace(piece.end, rest_end);
        attach(holder, open_job(piece), piece.start, now);
        return Work{Kind::piece, piece};
    }
    // Half of the largest range that one holder reads and that answered.
    int victim = -1;
    std::int64_t largest = 0;
    for (const auto& [id, job] : jobs_) {
        if (job.holders.size() != 1 || !holders_.at(job.holders.front()).answered_at) continue;
        if (job.end - job.frontier > largest) {
            largest = job.end - job.frontier;
            victim = id;
        }
    }
    // With min_steal 50, a rest of 99 bytes is left whole. A rest of 101 from frontier 100 is
    // split at 150: the reader keeps 50 bytes and the new job gets 51. What the reader still
    // receives past its new end is cut off in deliver().
    if (victim < 0 || largest < 2 * tuning_.min_steal) return std::nullopt;
    Job& job = jobs_.at(victim);
    const ByteRange stolen{job.frontier + largest / 2, job.end};
    job.end = stolen.start;
    attach(holder, open_job(stolen), stolen.start, now);
    return Work{Kind::steal, stolen};
}

nanoseconds RangeBook::patience() const {
    nanoseconds base = tuning_.patience;
    if (answer_waits_.empty()) return base;
    // A copy, because nth_element reorders what it works on. With a base of 1500 ms and waits of
    // 400, 700 and 900 ms, the median 700 gives 2100 ms; a median of 200 ms would leave the base.
    std::vector<nanoseconds> waits = answer_waits_;
    std::nth_element(waits.begin(), waits.begin() + static_cast<long>(waits.size() / 2), waits.end());
    return std::max(base, 3 * waits[waits.size() / 2]);
}

// Bytes per second since the holder's answer; -1 before it or at once.
double RangeBook::rate_of(const Holder& h, Clock::time_point now) {
    if (!h.answered_at || now <= *h.answered_at) return -1;
    return static_cast<double>(h.delivered) / std::chrono::duration<double>(now - *h.answered_at).count();
}

// Ranges are often done in well under a second, so the peers' speed counts
// the ranges finished lately as well as those running.
double RangeBook::median_rate(int except, Clock::time_point now) const {
    std::vector<double> rates(recent_rates_.begin(), recent_rates_.end());
    for (const auto& [id, h] : holders_) {
        const double rate = rate_of(h, now);
        // Paused holders and those without bytes are left out, as they would pull the median down
        // and hide a slow one.
        if (id != except && rate >= 0 && !h.is_paused && h.delivered > 0) rates.push_back(rate);
    }
    if (rates.empty()) return -1;
    std::nth_element(rates.begin(), rates.begin() + static_cast<long>(rates.size() / 2), rates.end());
    return rates[rates.size() / 2];
}

void RangeBook::remember_rate(const Holder& h, Clock::time_point now) {
    const double rate = rate_of(h, now);
    if (rate < 0 || h.delivered == 0) return;
    recent_rates_.push_back(rate);
    // Only the latest 16 finished ranges count, so the median follows the link's present speed.
    if (recent_rates_.size() > 16) recent_rates_.pop_front();
}

// The tests run from no answer, to silence, to low speed. Speed counts only after a full wait
// since the answer, and only when there is a median to compare with: at a slow_share of 0.2 and a
// median of 10 MB/s, a holder below 2 MB/s is held back.
bool RangeBook::is_held_back(const Holder& h, Clock::time_point now, double median, nanoseconds wait) const {
    if (h.is_paused) return false;
    if (!h.answered_at) return now - h.started > wait;
    if (now - h.last_bytes > wait) return true;
    if (now - *h.answered_at <= wait || median <= 0) return false;
    return rate_of(h, now) < tuning_.slow_share * median;
}

int RangeBook::laggard(Clock::time_point now) const {
    const nanoseconds wait = patience();
    int found = -1;
    std::int64_t lowest = 0;
    for (const auto& [id, job] : jobs_) {
        // A job that already has a copy gets no third reader; deliver() can name only one holder
        // to drop.
        if (job.holders.size() != 1) continue;
        const int holder = job.holders.front();
        if (!is_held_back(holders_.at(holder), now, median_rate(holder, now), wait)) continue;
        // The lowest frontier wins, since later bytes wait in memory until the ones before them
        // arrive.
        if (found < 0 || job.frontier < lowest) {
            found = id;
            lowest = job.frontier;
        }
    }
    return found;
}

void RangeBook::answered(int holder, Clock::time_point now) {
    auto it = holders_.find(holder);
    // Only the first answer counts; a repeat would add a second wait and restart the speed
    // measurement.
    if (it == holders_.end() || it->second.answered_at) return;
    Holder& h = it->second;
    h.answered_at = now;
    h.last_bytes = now;
    answer_waits_.push_back(now - h.started);
}

RangeBook::Delivery RangeBook::deliver(int holder, std::int64_t at, std::int64_t size, Clock::time_point now) {
    Delivery out{at, at};
    auto it = holders_.find(holder);
    if (it == holders_.end()) return out;
    Holder& h = it->second;
    Job& job = jobs_.at(h.job);
    const std::int64_t end = std::min(at + size, job.end);
    // Only bytes new to the job are reported. With frontier 100 and end 200, 50 bytes at 80 give
    // [100, 130); 10 bytes at 80 give an empty delivery, as a partner already brought them.
    out.from = std::max(at, job.frontier);
    out.to = std::max(out.from, end);
    job.frontier = std::max(job.frontier, end);
    h.cursor = std::max(h.cursor, end);
    if (size > 0) h.last_bytes = now;
    // Counts duplicates and bytes past the end too, because it measures the connection's speed and
    // not the progress of the job.
    h.delivered += size;
    if (job.frontier < job.end) return out;
    out.range_done = true;
    remember_rate(h, now);
    const int done_job = h.job;  // `h` goes with the holders
    for (int other : job.holders) {
        if (other != holder) out.drop = other;
        holders_.erase(other);
    }
    jobs_.erase(done_job);
    return out;
}

void RangeBook::set_paused(int holder, bool paused, Clock::time_point now) {
    auto it = holders_.find(holder);
    // An unchanged state must not restart the clocks, or repeated calls would keep a silent holder
    // from being noticed.
    if (it == holders_.end() || it->second.is_paused == paused) return;
    Holder& h = it->second;
    h.is_paused = paused;
    if (!paused) {
        // Judged afresh: the time held back is not the server's.
        h.last_bytes = now;
        h.answered_at = h.answered_at ? std::optional(now) : std::nullopt;
        h.delivered = 0;
    }
}

void RangeBook::restart_clocks(Clock::time_point now) {
    for (auto& [id, h] : holders_) {
        h.started = now;
        h.last_bytes = now;
        // Reset together with the answer time: old bytes over a new, short time would give a far
        // too high rate.
        h.delivered = 0;
        if (h.answered_at) h.answered_at = now;
    }
}

void RangeBook::release(int holder) {
    auto it = holders_.find(holder);
    if (it == holders_.end()) return;
    const int job_id = it->second.job;
    holders_.erase(it);
    Job& job = jobs_.at(job_id);
    job.holders.erase(std::remove(job.holders.begin(), job.holders.end(), holder), job.holders.end());
    // A partner goes on with the same job, so its bytes must not become free as well.
    if (!job.holders.empty()) return;
    give_back({job.frontier, job.end});
    jobs_.erase(job_id);
}

void RangeBook::shorten(int holder, std::int64_t end) {
    auto it = holders_.find(holder);
    if (it == holders_.end()) return;
    Job& job = jobs_.at(it->second.job);
    // The new end must lie strictly between frontier and end, and a job with two readers keeps its
    // range.
    if (job.holders.size() != 1 || end >= job.end || end <= job.frontier) return;
    give_back({end, job.end});
    job.end = end;
}

bool RangeBook::extend(int holder, std::int64_t up_to) {
    auto it = holders_.find(holder);
    if (it == holders_.end()) return false;
    Job& job = jobs_.at(it->second.job);
    if (job.holders.size() != 1) return false;
    // Works only if a free range starts exactly where the job ends.
    auto next = free_.find(job.end);
    if (next == free_.end()) return false;
    // With the job ending at 100, a piece of 50 and [100, 400) free, up_to 120 gives 150 and up_to
    // 300 gives 300; if only [100, 130) is free, the end is 130.
    const std::int64_t new_end = std::min(next->second, std::max(up_to, job.end + tuning_.piece));
    const std::int64_t rest_end = next->second;
    free_.erase(next);
    if (new_end < rest_end) free_.emplace(new_end, rest_end);
    job.end = new_end;
    return true;
}

ByteRange RangeBook::range_of(int holder) const {
    auto it = holders_.find(holder);
    if (it == holders_.end()) return {};
    const Job& job = jobs_.at(it->second.job);
    // The undelivered rest, not the range as first assigned.
    return {job.frontier, job.end};
}

std::int64_t RangeBook::cursor_of(int holder) const {
    auto it = holders_.find(holder);
    // The holder's own position, which can lie behind the job's frontier when its partner is
    // ahead.
    return it == holders_.end() ? 0 : it->second.cursor;
}

bool RangeBook::has_partner(int holder) const {
    auto it = holders_.find(holder);
    return it != holders_.end() && jobs_.at(it->second.job).holders.size() > 1;
}

// Merges with touching neighbours, so that extend() and assign() see one long range. With [0, 10)
// and [20, 30) free, giving back [10, 20) first absorbs the right one into [10, 30), then
// stretches the left one to [0, 30).
void RangeBook::give_back(ByteRange range) {
    if (range.size() <= 0) return;
    auto next = free_.lower_bound(range.start);
    if (next != free_.end() && next->first <= range.end) {
        range.end = std::max(range.end, next->second);
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->second >= range.start) {
            prev->second = std::max(prev->second, range.end);
            return;
        }
    }
    free_.emplace(range.start, range.end);
}
