// The transfer loop's file side: bytes put in order (held while out of order),
// written, counted and made durable, and the file checked as the one it opened.
#include "downloader/transfer/transfer_loop_parts.h"

void TransferLoop::Impl::settle_budget() {
    const size_t reserved = buffer.reserved();
    if (reserved > budget_taken) settings.budget->take(reserved - budget_taken);
    else settings.budget->give_back(budget_taken - reserved);
    budget_taken = reserved;
}

BodyAction TransferLoop::Impl::on_data(Slot& c, const char* data, size_t size) {
    try {
        if (c.req.answer == Answer::complete_already) return BodyAction::take;  // the 416's page
        if (c.req.answer != Answer::ok)
            throw DownloadError(DownloadFailure::http_other, "服务器在可用的应答头之前发送了数据");
        // A piece waits while the shared limit is in debt, and is paid
        // for as it is taken: curl hands a held piece over again (and
        // may hand it over in other sizes), so paying when it is offered
        // paid for many pieces twice.
        if (settings.speed && settings.speed->wait_time().count() > 0) {
            c.req.held_by_speed = true;
            if (probe) probe->held_by_limit(now());
            if (book) book->set_paused(index_of(c), true, now());
            return BodyAction::pause;
        }
        if (book && c.req.cursor > prefix && !c.req.let_finish && !has_room_for(size)) {
            book->set_paused(index_of(c), true, now());
            return BodyAction::pause;
        }
        const auto chunk = static_cast<size_t>(std::max(1, task.chunk_size));
        for (size_t offset = 0; offset < size && !c.req.reached_end;) {
            const size_t n = std::min(chunk, size - offset);
            if (task.is_stopped()) {
                stop();
                return BodyAction::abort;
            }
            if (task.is_paused()) {
                pause_here();
                return BodyAction::abort;
            }
            if (c.req.is_first && tail && tail->state() == TailMatch::State::comparing) {
                const size_t again = tail->feed(data + offset, n);
                if (tail->state() == TailMatch::State::different) {
                    // Nothing of this answer was written; the file starts over.
                    end_with(End::file_changed);
                    return BodyAction::abort;
                }
                c.req.cursor += static_cast<std::int64_t>(again);
                if (settings.speed) settings.speed->pay(again);
                offset += again;
                if (tail->state() == TailMatch::State::equal)
                    run.event_once(EngineEvent::tail_checked,
                                   "服务器没有给出文件的版本标识，已核对已下载部分的末尾，继续下载: " + task.filename);
                continue;
            }
            take(c, data + offset, n);
            if (settings.speed) settings.speed->pay(n);
            offset += n;
        }
        return c.req.reached_end ? BodyAction::abort : BodyAction::take;
    } catch (...) {
        fail(std::current_exception(), false);
        return BodyAction::abort;
    }
}

size_t TransferLoop::Impl::ahead_cap() const {
    const size_t cap = settings.tuning.buffer_cap;
    const std::int64_t rate = settings.speed ? settings.speed->rate() : 0;
    if (rate <= 0) return cap;
    return std::clamp<size_t>(static_cast<size_t>(rate), std::min<size_t>(cap, 1 << 20), cap);
}

bool TransferLoop::Impl::has_room_for(size_t size) {
    if (buffer.held() + size > ahead_cap()) return false;
    if (!settings.budget->is_spent()) return true;
    buffer.release_spare();
    settle_budget();
    return !settings.budget->is_spent();
}

void TransferLoop::Impl::take(Slot& c, const char* data, size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    const Clock::time_point at = now();
    if (!book) {
        // Size unknown: one stream, straight to the file.
        append(data, size);
        c.req.cursor += n;
        report(at);
        return;
    }
    const int me = index_of(c);
    if (!book->is_held(me)) {
        c.req.reached_end = true;  // another copy finished the range
        return;
    }
    // The first stream reads on into free bytes after its range.
    if (c.req.asked_end < 0 && c.req.cursor + n > book->range_of(me).end) book->extend(me, c.req.cursor + n);
    const RangeBook::Delivery d = book->deliver(me, c.req.cursor, n, at);
    if (d.to > d.from) {
        failures_without_progress = 0;
        c.failures = 0;
        landed_since_resolve = true;
        const char* fresh = data + (d.from - c.req.cursor);
        const auto fresh_size = static_cast<size_t>(d.to - d.from);
        if (d.from == prefix) {
            append(fresh, fresh_size);
        } else if (d.from > prefix) {
            buffer.store(d.from, fresh, fresh_size);
            count_arrived();
            settle_budget();
        }
    }
    c.req.cursor += n;
    for (const int other : d.drop) connections[static_cast<size_t>(other)].req.cancelled = true;
    if (d.range_done && (c.req.asked_end < 0 || c.req.cursor < c.req.asked_end)) c.req.reached_end = true;
    report(at);
    if (probe && probe->note(at, prefix) == SplitProbe::Verdict::split) split(c);
}

void TransferLoop::Impl::append(const char* data, size_t size) {
    if (size > 0) task.note_appended();
    file.append(data, size);
    prefix += static_cast<std::int64_t>(size);
    prefix = buffer.drain(prefix, [this](const char* d, size_t n) { file.append(d, n); });
    count_arrived();
    if (!settings.budget->has_room()) buffer.release_spare();
    settle_budget();
}

std::int64_t TransferLoop::Impl::count_arrived() {
    const std::int64_t received = prefix + static_cast<std::int64_t>(buffer.held());
    task.downloaded_size = received;
    return received;
}

void TransferLoop::Impl::report(Clock::time_point at) {
    if (at - last_report < kFiguresInterval) return;
    const std::int64_t received = count_arrived();
    meter.note(at, received);
    const double speed = meter.speed();
    task.speed = speed;
    task.eta = (total > 0 && speed > 0) ? static_cast<double>(total - received) / speed : 0.0;
    run.progress();
    last_report = at;
    if (settings.space_landed && total > 0) settings.space_landed(total - prefix);
}

bool TransferLoop::Impl::file_still_there(const std::optional<FileIdentity>& held) const {
    if (!held) return true;
    const auto now = part_identity(task);
    return now && now->is_same_file(*held);
}

void TransferLoop::Impl::file_gone() {
    ending = End::failed;
    failure_reported = false;
    // Whatever stands at the path now is not ours to continue or mark.
    task.set_may_resume(false);
    run.reset_hashes();
    result.failure = std::make_exception_ptr(DownloadError(
        DownloadFailure::file_replaced, "下载中的文件被删除或替换了，已停止；重试将重新下载: " + path));
}

bool TransferLoop::Impl::close_and_record() {
    if (!file.is_open()) return true;
    file.close();
    const auto closed = file.closed_identity();
    if (!file_still_there(closed)) {
        file_gone();
        return false;
    }
    if (closed) run.checkpoint(closed->size, *closed);
    return true;
}

void TransferLoop::Impl::keep_durable(Clock::time_point at) {
    if (!file.is_open()) return;
    if (const auto durable = file.take_durable()) {
        const auto held = file.identity();
        if (!file_still_there(held)) {
            // The writer thread stops before the hashes it feeds are reset:
            // nothing more goes into a file that is no longer ours.
            file.discard_and_close();
            return file_gone();
        }
        if (held) run.checkpoint(*durable, *held);
    }
    if (at >= next_checkpoint) {
        file.request_durable();
        checkpoint_gap = std::min<Clock::duration>(2 * checkpoint_gap, kCheckpointInterval);
        next_checkpoint = at + checkpoint_gap;
    }
}
