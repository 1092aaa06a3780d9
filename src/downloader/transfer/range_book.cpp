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

std::optional<RangeBook::Work> RangeBook::assign(int holder, Clock::time_point now, bool proven) {
    release(holder);
    cut_slow_ranges(now);
    const int lagging = laggard(now, proven);
    if (lagging >= 0) {
        const Job& job = jobs_.at(lagging);
        const ByteRange rest{job.frontier, job.end};
        attach(holder, lagging, rest.start, now);
        return Work{Kind::copy, rest};
    }
    if (!free_.empty()) {
        // The free bytes at the head of the file (a slow range's rest, given
        // back) are the ones everything waits for: a new connection takes
        // the next free bytes when there are others.
        auto it = free_.begin();
        if (!proven && std::next(it) != free_.end() && head_job() < 0) ++it;
        const ByteRange piece{it->first, std::min(it->second, it->first + tuning_.piece)};
        const std::int64_t rest_end = it->second;
        free_.erase(it);
        if (piece.end < rest_end) free_.emplace(piece.end, rest_end);
        attach(holder, open_job(piece), piece.start, now);
        return Work{Kind::piece, piece};
    }
    // The part of the largest range that one holder reads, and that
    // answered, which its holder would bring after the new one brought
    // the rest: half between equals, less from a slower holder.
    int victim = -1;
    std::int64_t largest = 0;
    for (const auto& [id, job] : jobs_) {
        if (job.holders.size() != 1 || !holders_.at(job.holders.front()).answered_at) continue;
        if (job.end - job.frontier > largest) {
            largest = job.end - job.frontier;
            victim = id;
        }
    }
    if (victim >= 0) {
        Job& job = jobs_.at(victim);
        const double theirs = judged_rate(holders_.at(job.holders.front()), now);
        const double ours = median_rate(job.holders.front(), now);
        const double share = theirs >= 0 && ours > 0 ? theirs / (theirs + ours) : 0.5;
        const auto kept = std::max(tuning_.min_steal, static_cast<std::int64_t>(static_cast<double>(largest) * share));
        if (largest - kept >= tuning_.min_steal) {
            const ByteRange stolen{job.frontier + kept, job.end};
            job.end = stolen.start;
            attach(holder, open_job(stolen), stolen.start, now);
            return Work{Kind::steal, stolen};
        }
    }
    // The last few ranges, too small to split: a proven holder copies the
    // one a slower holder would end last, judged after half the usual
    // time. What both fetch of it is a small part of the file.
    if (!proven) return std::nullopt;
    int last = -1;
    double last_end = 0;
    for (const auto& [id, job] : jobs_) {
        if (job.holders.size() != 1) continue;
        const int other = job.holders.front();
        const Holder& h = holders_.at(other);
        const double rate = rate_of(h, now);
        const double median = median_rate(other, now);
        if (h.is_paused || running_time(h, now) < judge_after(h) / 2 || median <= 0 || rate >= tuning_.slow_share * median)
            continue;
        const double ends_in = static_cast<double>(job.end - job.frontier) / std::max(rate, 1.0);
        if (last < 0 || ends_in > last_end) {
            last = id;
            last_end = ends_in;
        }
    }
    if (last < 0) return std::nullopt;
    const Job& job = jobs_.at(last);
    const ByteRange rest{job.frontier, job.end};
    attach(holder, last, rest.start, now);
    return Work{Kind::copy, rest};
}

std::chrono::nanoseconds RangeBook::median_answer_wait() const {
    if (answer_waits_.empty()) return nanoseconds(0);
    std::vector<nanoseconds> waits = answer_waits_;
    std::nth_element(waits.begin(), waits.begin() + static_cast<long>(waits.size() / 2), waits.end());
    return waits[waits.size() / 2];
}

nanoseconds RangeBook::patience() const { return std::max<nanoseconds>(tuning_.patience, 3 * median_answer_wait()); }

nanoseconds RangeBook::judge_after(const Holder& h) const {
    return std::max<nanoseconds>(tuning_.judge_after, 2 * h.answer_wait);
}

RangeBook::Clock::duration RangeBook::running_time(const Holder& h, Clock::time_point now) {
    if (!h.answered_at) return Clock::duration::zero();
    return h.run_before + (h.is_paused ? Clock::duration::zero() : now - h.run_from);
}

// Bytes per second while it ran since its answer; -1 before it or at once.
double RangeBook::rate_of(const Holder& h, Clock::time_point now) {
    const auto ran = running_time(h, now);
    if (ran <= Clock::duration::zero()) return -1;
    return static_cast<double>(h.delivered) / std::chrono::duration<double>(ran).count();
}

double RangeBook::judged_rate(const Holder& h, Clock::time_point now) const {
    const Clock::duration ran = running_time(h, now);
    const auto window = judge_after(h);
    if (h.is_paused || ran < window) return -1;
    const auto since = ran - std::chrono::duration_cast<Clock::duration>(window / 2);
    const std::pair<Clock::duration, std::int64_t>* from = nullptr;
    for (const auto& mark : h.marks)
        if (mark.first <= since) from = &mark;
    if (!from || ran <= from->first) return rate_of(h, now);
    return static_cast<double>(h.delivered - from->second) / std::chrono::duration<double>(ran - from->first).count();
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

bool RangeBook::is_silent(const Holder& h, Clock::time_point now, nanoseconds wait) const {
    if (h.is_paused) return false;
    if (!h.answered_at) return now - h.started > wait;
    return now - h.last_bytes > wait;
}

bool RangeBook::is_slow(int holder, Clock::time_point now) const {
    const double rate = judged_rate(holders_.at(holder), now);
    if (rate < 0) return false;
    const double median = median_rate(holder, now);
    return median > 0 && rate < tuning_.slow_share * median;
}

int RangeBook::head_job() const {
    int head = -1;
    for (const auto& [id, job] : jobs_)
        if (job.frontier < job.end && (head < 0 || job.frontier < jobs_.at(head).frontier)) head = id;
    if (head >= 0 && !free_.empty() && free_.begin()->first < jobs_.at(head).frontier) return -1;
    return head;
}

void RangeBook::cut_slow_ranges(Clock::time_point now) {
    const nanoseconds wait = patience();
    for (auto& [id, job] : jobs_) {
        for (const int holder : job.holders) {
            Holder& h = holders_.at(holder);
            if (h.found_slow || !is_slow(holder, now)) continue;
            h.found_slow = true;
            found_slow_.push_back(holder);
            // A silent one gets a copy of all it holds instead.
            if (job.cut || job.holders.size() != 1 || is_silent(h, now, wait)) continue;
            const double share = judged_rate(h, now) / median_rate(holder, now);
            const auto keep =
                std::max<std::int64_t>(1, static_cast<std::int64_t>(share * static_cast<double>(tuning_.piece)));
            if (job.end - job.frontier - keep < tuning_.min_steal) continue;
            job.cut = true;
            give_back({job.frontier + keep, job.end});
            job.end = job.frontier + keep;
        }
    }
}

std::vector<int> RangeBook::take_found_slow() {
    std::vector<int> found;
    found.swap(found_slow_);
    // One that left meanwhile is no longer the connection it was.
    std::erase_if(found, [this](int holder) { return !is_held(holder); });
    return found;
}

bool RangeBook::needs_copy(int job_id, int head, Clock::time_point now, bool slow_too, nanoseconds wait) const {
    const Job& job = jobs_.at(job_id);
    if (job.holders.size() == 1 && is_silent(holders_.at(job.holders.front()), now, wait)) return true;
    // The head holds every byte behind it back, and a range within reach
    // of it soon will: a copy that turns out slow or silent itself gets
    // another.
    if (!slow_too || head < 0 || job.holders.size() >= 3) return false;
    if (job_id != head && job.frontier >= jobs_.at(head).frontier + tuning_.reach) return false;
    return std::all_of(job.holders.begin(), job.holders.end(), [&](int holder) {
        return is_slow(holder, now) || is_silent(holders_.at(holder), now, wait);
    });
}

int RangeBook::laggard(Clock::time_point now, bool slow_too) const {
    const int head = head_job();
    // The median of every answer's wait so far: once per look, not per range.
    const nanoseconds wait = patience();
    int found = -1;
    std::int64_t lowest = 0;
    for (const auto& [id, job] : jobs_) {
        if (!needs_copy(id, head, now, slow_too, wait)) continue;
        if (found < 0 || job.frontier < lowest) {
            found = id;
            lowest = job.frontier;
        }
    }
    return found;
}

void RangeBook::answered(int holder, Clock::time_point now) {
    auto it = holders_.find(holder);
    if (it == holders_.end() || it->second.answered_at) return;
    Holder& h = it->second;
    h.answered_at = now;
    h.run_from = now;
    h.last_bytes = now;
    h.answer_wait = now - h.started;
    answer_waits_.push_back(h.answer_wait);
}

RangeBook::Delivery RangeBook::deliver(int holder, std::int64_t at, std::int64_t size, Clock::time_point now) {
    Delivery out;
    out.from = at;
    out.to = at;
    auto it = holders_.find(holder);
    if (it == holders_.end()) return out;
    Holder& h = it->second;
    Job& job = jobs_.at(h.job);
    const std::int64_t end = std::min(at + size, job.end);
    out.from = std::max(at, job.frontier);
    out.to = std::max(out.from, end);
    job.frontier = std::max(job.frontier, end);
    h.cursor = std::max(h.cursor, end);
    if (size > 0) h.last_bytes = now;
    if (h.burst_until && now < *h.burst_until) {
        h.run_from = now;
    } else {
        h.burst_until.reset();
        h.delivered += size;
        const Clock::duration ran = running_time(h, now);
        if (h.marks.empty() || ran - h.marks.back().first >= judge_after(h) / 8) {
            h.marks.emplace_back(ran, h.delivered);
            if (h.marks.size() > 12) h.marks.pop_front();
        }
    }
    if (job.frontier < job.end) return out;
    out.range_done = true;
    remember_rate(h, now);
    const int done_job = h.job;  // `h` goes with the holders
    for (int other : job.holders) {
        if (other != holder) out.drop.push_back(other);
        holders_.erase(other);
    }
    jobs_.erase(done_job);
    return out;
}

void RangeBook::set_paused(int holder, bool paused, Clock::time_point now) {
    auto it = holders_.find(holder);
    if (it == holders_.end() || it->second.is_paused == paused) return;
    Holder& h = it->second;
    if (paused) {
        h.run_before = running_time(h, now);
    } else {
        // The time held back is not the server's.
        h.run_from = now;
        h.last_bytes = now;
        h.burst_until = now + tuning_.after_hold;
    }
    h.is_paused = paused;
}

void RangeBook::restart_clocks(Clock::time_point now) {
    for (auto& [id, h] : holders_) {
        h.started = now;
        h.last_bytes = now;
        h.delivered = 0;
        h.marks.clear();
        h.run_before = Clock::duration::zero();
        h.run_from = now;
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
    if (job.holders.size() != 1 || job.cut) return false;
    auto next = free_.find(job.end);
    if (next == free_.end()) return false;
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
