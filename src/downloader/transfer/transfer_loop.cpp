// The transfer loop's scheduling: connections started, split, retried and
// ended, and the loop that drives them.
#include "downloader/transfer/transfer_loop_parts.h"

DownloadError longer_than_server(std::int64_t on_disk, std::int64_t total) {
    return DownloadError(DownloadFailure::name_clash,
                         "本地文件比服务器上的文件大（本地 " + quorlin::format_size(on_disk) + "，服务器 " +
                             quorlin::format_size(total) + "），没有改动它",
                         std::to_string(on_disk) + " bytes on disk, " + std::to_string(total) + " on the server");
}

void TransferLoop::Impl::end_with(End end) {
    if (!ending) ending = end;
}

void TransferLoop::Impl::fail(std::exception_ptr failure, bool reported) {
    if (ending) return;
    ending = End::failed;
    result.failure = std::move(failure);
    failure_reported = reported;
}

Request TransferLoop::Impl::drop(Slot& c) {
    c.warm = false;  // a connection cut mid-answer is not used again
    if (c.req.session) multi.remove(*c.req.session);
    return release(c);
}

Request TransferLoop::Impl::release(Slot& c) {
    Request ended = std::move(c.req);
    c.req = Request{};
    if (!ended.session) return ended;
    ended.session.reset();
    if (book) book->release(index_of(c));
    return ended;
}

void TransferLoop::Impl::start(Slot& c, ByteRange range, bool is_first) {
    c.req = Request{};
    c.req.session = std::make_unique<HttpSession>(settings.transfer);
    c.req.is_first = is_first;
    c.req.url = is_first ? task.url() : url;
    c.req.cursor = range.start;
    c.req.asked_end = is_first ? -1 : range.end;
    HttpSession& s = *c.req.session;
    auto headers = settings.headers;
    if (is_first && range.start > 0) headers.emplace_back("Range", "bytes=" + std::to_string(range.start) + "-");
    if (!is_first)
        headers.emplace_back("Range",
                             "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1));
    // Every request that continues a version names it.
    if (range.start > 0 || !is_first)
        if (auto if_range = validator.if_range_header()) headers.push_back(*if_range);
    s.set_url(c.req.url);
    s.set_proxies(settings.proxies, c.req.url);
    s.set_headers(headers);
    s.set_timeout(settings.timeout);
    s.set_access_token(settings.access_token);
    s.on_headers = [this, &c] { return on_answer(c); };
    s.on_body_paced = [this, &c](const char* data, size_t size) { return on_data(c, data, size); };
    multi.add(s);
}

RangeBook::Tuning TransferLoop::Impl::book_tuning(std::int64_t remaining) const {
    const std::int64_t n = std::max(1, settings.connections);
    // All pieces in flight together fill the buffer at most once over. A
    // smaller file gets at least four pieces a connection, so a task holds
    // far less than the cap and one slow piece is a small share of it.
    RangeBook::Tuning t;
    t.piece = std::max<std::int64_t>(
        16 << 10, std::min<std::int64_t>(static_cast<std::int64_t>(ahead_cap()) / n,
                                         std::max<std::int64_t>(256 << 10, remaining / (4 * n))));
    t.min_steal = settings.tuning.min_steal;
    t.patience = settings.tuning.patience;
    t.judge_after = settings.tuning.judge_after;
    t.reach = static_cast<std::int64_t>(ahead_cap());
    t.slow_share = settings.tuning.slow_share;
    return t;
}

void TransferLoop::Impl::split(Slot& first) {
    probe.reset();
    is_split = true;
    const int me = index_of(first);
    const ByteRange range = book->range_of(me);
    const std::int64_t piece = book_tuning(total - prefix).piece;
    book.emplace(prefix, total, book_tuning(total - prefix));
    book->hold(me, {range.start, std::min(range.end, range.start + piece)}, now());
    book->answered(me, now());
}

void TransferLoop::Impl::pause_here() {
    if (ending) return;
    if (!close_and_record()) return;
    task.downloaded_size = prefix;
    run.paused();
    end_with(End::paused);
}

void TransferLoop::Impl::stop() {
    if (ending) return;
    if (!close_and_record()) return;
    task.downloaded_size = prefix;
    run.stopped();
    end_with(End::stopped);
}

void TransferLoop::Impl::range_failed(Slot& c, const HttpError& error, std::optional<std::chrono::seconds> wait) {
    ++failures_without_progress;
    ++c.failures;
    const auto backoff = std::chrono::milliseconds(250) * (1 << std::min(c.failures - 1, 4));
    c.rest_until = now() + (wait ? std::chrono::duration_cast<Clock::duration>(
                                       std::min(*wait, settings.tuning.max_retry_after))
                                 : std::chrono::duration_cast<Clock::duration>(backoff));
    // Every connection failing again and again with nothing new arriving
    // is the download failing, not one range.
    const int limit = std::max(6, 2 * static_cast<int>(connections.size()));
    if (failures_without_progress >= limit) fail(std::make_exception_ptr(error), true);
}

void TransferLoop::Impl::finish(Slot& c, int code) {
    std::optional<HttpError> error;
    try {
        // A hop where the access token must be added or left off: the
        // same request goes on there, asked for anew.
        multi.remove(*c.req.session);
        if (c.req.session->take_next_hop()) {
            multi.add(*c.req.session);
            return;
        }
        // How the request ended says nothing the answer and the book
        // do not; only its failure counts.
        c.req.session->complete(code);
    } catch (const HttpError& e) {
        error = e;
    }
    c.warm = code == 0 && !c.req.closes && !c.req.reached_end && !c.req.cancelled;
    const int me = index_of(c);
    const bool done_here = !book || !book->is_held(me);
    const Request ended = release(c);
    if (is_over()) return;
    if (ended.is_first && !is_split) return finish_first(ended, error);
    if (error) return range_failed(c, *error, std::nullopt);
    switch (ended.answer) {
        case Answer::not_ranged:
            fallback_reason = "分段请求得到状态 " + std::to_string(ended.status);
            return;
        case Answer::bad_range:
            fallback_reason = "分段请求的 Content-Range 不符";
            return;
        case Answer::other_version:
            fallback_reason = "分段请求得到的是服务器上另一版本的文件";
            return;
        case Answer::expired:
            return expired(c, ended);
        case Answer::error_status:
            // The status itself is the failure: it is worded from its kind.
            // A range refused inside the known total is that range's
            // failure: it goes back to the book for another try.
            if (ended.status >= 500 || ended.status == 429 || ended.refused_inside_total)
                return range_failed(c, refusal_of(ended), ended.retry_after);
            return fail(std::make_exception_ptr(refusal_of(ended)), true);
        case Answer::refused:
            return fail(std::make_exception_ptr(refusal_of(ended)), true);
        case Answer::pending:
        case Answer::ok:
        case Answer::complete_already:
            break;
    }
    if (!done_here && !ended.reached_end)
        range_failed(c, HttpError::refused("分段传输提前结束 (状态码: " + std::to_string(ended.status) + ")", ended.status),
                     std::nullopt);
}

void TransferLoop::Impl::finish_first(const Request& ended, const std::optional<HttpError>& error) {
    if (error) return fail(std::make_exception_ptr(*error), true);
    switch (ended.answer) {
        case Answer::complete_already: return settle(true);
        case Answer::other_version: return end_with(End::file_changed);
        case Answer::expired:
            if (first_expired(ended)) return;
            [[fallthrough]];
        case Answer::refused:
            if (!ended.auth_refusal.empty())
                return fail(std::make_exception_ptr(DownloadError(DownloadFailure::auth, ended.auth_refusal, ended.refusal)),
                            true);
            return fail(std::make_exception_ptr(refusal_of(ended)), true);
        case Answer::pending:
            // No header block reached the check (a redirect curl did not
            // follow): nothing says what the answer is, so it is not the file.
            return fail(std::make_exception_ptr(HttpError::refused(
                            "服务器没有给出可用的应答 (状态码: " + std::to_string(ended.status) + ")", ended.status)),
                        true);
        default: break;
    }
    if (total == 0 || prefix >= total) settle(false);
}

void TransferLoop::Impl::settle(bool was_on_disk) {
    if (!close_and_record()) return;
    if (was_on_disk) {
        task.total_size = resume_pos;
        task.downloaded_size = resume_pos;
    } else {
        task.downloaded_size = prefix;
    }
    result.was_on_disk = was_on_disk;
    end_with(End::whole_file);
}

void TransferLoop::Impl::schedule() {
    const Clock::time_point at = now();
    book->cut_slow_ranges(at);
    for (const int slow : book->take_found_slow()) {
        Request& r = connections[static_cast<size_t>(slow)].req;
        if (!r.session || r.closes) continue;
        r.session->close_when_done();
        r.closes = true;
    }
    // The work that is needed first goes first, and to the connections most
    // likely to bring it fast.
    for (const bool warm : {true, false}) {
        for (auto& c : connections) {
            if (c.is_active() || at < c.rest_until || c.warm != warm) continue;
            const auto work = book->assign(index_of(c), at, c.warm);
            if (!work) continue;
            start(c, work->bytes, false);
        }
    }
    // A range that holds the file back waits for a connection known to be
    // fast; while the bytes ahead fill the buffer none becomes free, so the
    // one with the least still to come is read to its end past the bound.
    if (buffer.held() < ahead_cap() / 4 * 3 && !settings.budget->is_spent()) return;
    if (book->laggard(at) < 0 && !book->head_is_free()) return;
    if (std::count_if(connections.begin(), connections.end(), [](const Slot& c) { return c.req.let_finish; }) >= 2)
        return;
    // A range of its own before one shared with a copy, then the least
    // still to come; never the first stream, which reads on into free bytes.
    const auto rank = [&](const Slot& c) {
        return std::pair(book->has_partner(index_of(c)), book->range_of(index_of(c)).end - c.req.cursor);
    };
    Slot* least = nullptr;
    for (auto& c : connections) {
        if (!c.is_active() || c.req.let_finish || c.req.asked_end < 0 || c.req.cursor <= prefix) continue;
        if (!least || rank(c) < rank(*least)) least = &c;
    }
    if (least) least->req.let_finish = true;
}

void TransferLoop::Impl::wake_paused() {
    const size_t low_water = ahead_cap() / 4 * 3;
    for (auto& c : connections) {
        if (is_over()) return;
        if (!c.is_active() || !c.req.session->is_body_paused()) continue;
        if (c.req.held_by_speed) {
            if (settings.speed->wait_time().count() > 0) continue;
            c.req.held_by_speed = false;
            if (probe) probe->released(now());
        } else if (!(c.req.cursor <= prefix || c.req.let_finish ||
                     (buffer.held() <= low_water && settings.budget->has_room()))) {
            continue;
        }
        if (book) book->set_paused(index_of(c), false, now());
        c.req.session->resume_body();
    }
}

std::chrono::milliseconds TransferLoop::Impl::poll_limit() const {
    if (!settings.speed || std::none_of(connections.begin(), connections.end(),
                                        [](const Slot& c) { return c.is_active() && c.req.held_by_speed; }))
        return kPoll;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(settings.speed->wait_time());
    return std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(1), kPoll);
}

void TransferLoop::Impl::fall_back() {
    run.event(EngineEvent::single_connection, "改用单连接下载: " + task.filename + ": " + fallback_reason);
    fallback_reason.clear();
    result.ranges_refused = true;
    for (auto& c : connections) drop(c);
    buffer.clear();
    settle_budget();
    is_split = false;
    probe.reset();
    book.reset();
    resume_pos = prefix;
    asked_from = prefix;
    tail.reset();
    known_total = total;
    start(connections.front(), {prefix, total}, true);
}

TransferLoop::Result TransferLoop::Impl::loop() {
    while (true) {
        // Also before any answer: a run still connecting has written
        // nothing, and its file stays as the last run left it.
        if (task.is_stopped()) stop();
        else if (task.is_paused()) pause_here();
        if (!is_over()) {
            for (const auto& done : multi.perform()) {
                for (auto& c : connections) {
                    if (c.req.session.get() == done.session) {
                        finish(c, done.code);
                        break;
                    }
                }
            }
        }
        for (auto& c : connections)
            if (c.req.cancelled) drop(c);
        if (!ending && begun) keep_durable(now());
        if (ending) return close(*ending);
        if (!fallback_reason.empty()) fall_back();
        if (begun && total > 0 && prefix >= total) {
            settle(false);
            continue;
        }
        wake_paused();
        if (is_split) schedule();
        const bool any_active = std::any_of(connections.begin(), connections.end(),
                                            [](const Slot& c) { return c.is_active(); });
        if (!any_active && !is_split) {
            end_with(End::ended_short);
            continue;
        }
        multi.poll(poll_limit());
    }
}

TransferLoop::Result TransferLoop::Impl::close(End end) {
    result.end = end;
    switch (end) {
        case End::failed:
            // A failure the user was told of leaves the program's own
            // partial file, to be resumed; one of the file system
            // leaves the file as it stands.
            if (!failure_reported) break;
            try {
                file.close();
                const auto closed = file.closed_identity();
                if (closed && file_still_there(closed)) run.checkpoint(closed->size, *closed);
            } catch (const std::exception&) {
                // The next attempt resumes from whatever did reach the file.
            }
            if (task.may_mark_read_only()) set_file_readonly(path);
            break;
        case End::ended_short:
        case End::file_changed:
            if (!begun) break;
            task.downloaded_size = prefix;
            if (!close_and_record()) result.end = End::failed;
            break;
        case End::whole_file:
        case End::stopped:
        case End::paused:
            break;  // closed where they were decided
    }
    return result;
}

TransferLoop::TransferLoop(TransferRun& run, Settings settings)
    : impl_(std::make_unique<Impl>(run, std::move(settings))) {
    if (!impl_->settings.budget) throw std::invalid_argument("TransferLoop needs a buffer budget");
}

TransferLoop::~TransferLoop() = default;

TransferLoop::Result TransferLoop::run(std::int64_t resume_pos, std::int64_t known_total, ReResolve& re_resolve) {
    Impl& d = *impl_;
    d.re_resolve = &re_resolve;
    d.validator = d.settings.validator;
    d.resume_pos = resume_pos;
    d.known_total = known_total;
    d.prefix = resume_pos;
    const auto overlap = static_cast<std::int64_t>(d.settings.overlap.size());
    d.asked_from = overlap > 0 && overlap <= resume_pos ? resume_pos - overlap : resume_pos;
    d.connections.resize(static_cast<size_t>(std::max(1, d.settings.connections)));
    d.start(d.connections.front(), {d.asked_from, 0}, true);
    return d.loop();
}
