// The transfer loop judging answers: the first one by the rule for a whole
// download, each range by what it asked, and what a refusal tells the user.
#include "downloader/transfer/transfer_loop_parts.h"

bool TransferLoop::Impl::on_answer(Slot& c) {
    try {
        return c.req.is_first ? judge_first(c) : judge_range(c);
    } catch (...) {
        fail(std::current_exception(), false);
        return false;
    }
}

bool TransferLoop::Impl::judge_first(Slot& c) {
    HttpSession& s = *c.req.session;
    c.req.status = s.response_code();
    const quorlin::AnswerHead head = head_of(s, c.req.status);
    const Validator answered = validator_of(s);
    if (resume_pos > 0 && head.status == 206 && quorlin::is_other_version(validator, known_total, answered, head)) {
        // A server that ignores If-Range: its piece belongs to another file.
        c.req.answer = Answer::other_version;
        return false;
    }
    if (resume_pos > 0 && head.status == 416 && head.content_range) {
        const auto range = quorlin::parse_content_range(*head.content_range);
        if (range && range->total >= 0 && range->total < resume_pos) throw longer_than_server(resume_pos, range->total);
    }
    auto verdict = quorlin::check_answer({asked_from, -1, known_total}, head);
    using Use = quorlin::AnswerVerdict::Use;
    // A server that ignores ranges sends the whole file again: when it is
    // the same version (the held validator) and the size on disk, the file
    // is complete already and nothing needs writing.
    if (verdict.use == Use::write_from_start && resume_pos > 0 && head.status == 200 &&
        verdict.total == resume_pos && !validator.empty() && answered.kept() == validator)
        verdict.use = Use::already_complete;
    switch (verdict.use) {
        case Use::already_complete:
            c.req.answer = Answer::complete_already;
            note_stated_sha256(s);
            // A 416's short page is read to its end: a connection cut
            // mid-answer cannot be reused, and a rerun of a long list of
            // finished files would pay a new TLS handshake for each.
            return head.status == 416 && is_short_page(head);
        case Use::refuse:
            if (!verdict.is_status_failure)
                throw DownloadError(DownloadFailure::http_other, verdict.error, verdict.error);
            c.req.refusal = verdict.error;
            c.req.refusal_is_reason = false;
            c.req.retry_after = s.retry_after();
            c.req.auth_refusal = access_refusal(c.req.status, s.effective_url(), settings.access_token, s.sent_token());
            // A signed address looked up earlier (resolve-only) may have run
            // out since: it can be looked up again.
            c.req.answer = (c.req.status == 403 || c.req.status == 410) && c.req.url != re_resolve->url
                               ? Answer::expired
                               : Answer::refused;
            return false;
        case Use::write_from_start:
        case Use::write_at_first:
            break;
    }
    // A refresh asks from the end of the finished file, which is never
    // written in place: anything but "complete already" starts the .part
    // file from zero.
    if (task.is_refresh() && verdict.use == Use::write_at_first) {
        c.req.answer = Answer::other_version;
        return false;
    }
    const bool resuming = verdict.use == Use::write_at_first;
    const std::int64_t requested = resume_pos;
    // A file the user told us to continue is theirs until we wrote to
    // it: an answer that would start it over must not empty it.
    if (!resuming && requested > 0 && task.is_adopted() && !task.has_appended())
        throw DownloadError(DownloadFailure::name_clash,
                            "服务器没有接着已有的部分发送文件，无法继续下载，没有改动它: " + path,
                            "answer " + std::to_string(head.status) + " to a range from " + std::to_string(requested));
    const std::int64_t from = resuming ? resume_pos : 0;
    if (!resuming && requested > 0 && quorlin::is_other_version(validator, known_total, answered, head))
        run.event(EngineEvent::file_changed, "服务器上的文件已改变，从头重新下载: " + task.filename);
    total = verdict.total;
    // A listed size is a promise: an answer of another length is another
    // file (or one cut or padded on its way from storage), and not a byte of
    // it is written.
    if (const std::int64_t required = task.required_size(); required >= 0 && total > 0 && total != required)
        throw size_mismatch_error(required, total);
    // Before the file is opened: a download that cannot fit leaves the
    // partial file exactly as it was.
    if (total > 0) {
        if (settings.reserve_space) settings.reserve_space(total - from);
        else ensure_free_space(path, total - from);
    }
    url = s.effective_url();
    // An answer that goes on from the partial file brings its last bytes
    // again first, when they were asked for.
    c.req.cursor = resuming ? asked_from : 0;
    tail.reset();
    if (resuming && asked_from < resume_pos) tail.emplace(settings.overlap);
    c.req.answer = Answer::ok;
    const Clock::time_point at = now();
    {
        note_stated_sha256(s);
        if (!resuming) result.started_fresh = true;
        if (!resuming) run.reset_hashes();
        task.total_size = total;
        task.clear_outcome();
        run.status(RunStage::downloading);
        task.downloaded_size = from;
        last_report = at;
        meter.restart(at, from);
        if (file.is_open()) file.close();
        // The task's own file may carry the read-only mark of a pause; a
        // file it may replace is emptied right after. Nothing else
        // reaches this point.
        set_file_writable(path);
        file.open(open_part_file(task, O_WRONLY | O_CREAT | (resuming ? O_APPEND : 0)), path, resuming);
        opened = file.identity();
        task.set_part_file(opened);
        // From here on the file at the path is this task's own.
        task.set_may_resume(true);
        if (!resuming || validator.empty()) task.set_validator(answered.kept());
        validator = task.validator();
        file.hash_into(&run.file_hash(), &run.stream_check());
        // Recorded before its first byte: a crash from here on leaves a
        // file the next run knows as its own.
        if (opened) run.checkpoint(from, *opened);
        checkpoint_gap = kFirstCheckpoint;
        next_checkpoint = at + checkpoint_gap;
    }
    begun = true;
    prefix = from;
    buffer.clear();
    settle_budget();
    book.reset();
    if (total > 0) {
        book.emplace(from, total, book_tuning(total - from));
        book->hold(index_of(c), {from, total}, at);
    }
    // Only an answer that starts where the file stands may be split: a
    // fresh 200, or a 206 that passed the range check.
    // Without a validator nothing tells one version's ranges from the
    // next one's: such a file comes over one connection.
    if (settings.may_split && !result.ranges_refused && settings.connections > 1 && total > 0 && !validator.empty() &&
        total - from >= std::min(settings.tuning.min_probe_bytes, settings.tuning.min_bytes) &&
        (resuming || requested == 0))
        probe.emplace(settings.tuning, from, total);
    return true;
}

void TransferLoop::Impl::note_stated_sha256(const HttpSession& s) {
    const std::string stated = quorlin::stated_sha256(s.final_answer(), s.redirect_answers(), settings.hub_host);
    if (!stated.empty() && task.required_sha256().empty()) task.set_expected_sha256(stated);
}

Validator TransferLoop::Impl::validator_of(const HttpSession& s) {
    const auto optional_header = [&](const char* name) {
        return s.has_header(name) ? std::optional<std::string>(s.header(name)) : std::nullopt;
    };
    return Validator::from_answer(optional_header("etag"), optional_header("last-modified"));
}

bool TransferLoop::Impl::is_short_page(const quorlin::AnswerHead& head) {
    if (!head.content_length) return false;
    try {
        return std::stoll(*head.content_length) <= 16 * 1024;
    } catch (const std::exception&) {
        return false;
    }
}

quorlin::AnswerHead TransferLoop::Impl::head_of(const HttpSession& s, long status) {
    quorlin::AnswerHead head{status, std::nullopt, std::nullopt};
    if (s.has_header("content-length")) head.content_length = s.header("content-length");
    if (s.has_header("content-range")) head.content_range = s.header("content-range");
    return head;
}

bool TransferLoop::Impl::judge_range(Slot& c) {
    HttpSession& s = *c.req.session;
    c.req.status = s.response_code();
    const ByteRange asked{c.req.cursor, c.req.asked_end};
    const quorlin::AnswerHead head = head_of(s, c.req.status);
    const auto verdict = quorlin::check_answer({asked.start, asked.end - 1, total}, head);
    if (verdict.use == quorlin::AnswerVerdict::Use::write_at_first &&
        quorlin::is_other_version(validator, total, validator_of(s), head)) {
        // A server that ignores If-Range: one stream from the partial
        // file finds out what changed and starts over if it must.
        c.req.answer = Answer::other_version;
        return false;
    }
    if (verdict.use == quorlin::AnswerVerdict::Use::write_at_first) {
        if (verdict.last + 1 < asked.end) book->shorten(index_of(c), verdict.last + 1);
        c.req.answer = Answer::ok;
        book->answered(index_of(c), now());
        return true;
    }
    c.req.refusal = verdict.error;
    c.req.refusal_is_reason = !verdict.is_status_failure;
    c.req.retry_after = s.retry_after();
    if (c.req.status >= 200 && c.req.status < 300) {
        c.req.answer = c.req.status == 206 ? Answer::bad_range : Answer::not_ranged;
    } else if (c.req.status == 403 || c.req.status == 410) {
        c.req.answer = Answer::expired;
    } else if (c.req.status == 416 && total > 0) {
        const auto stated = head.content_range ? quorlin::parse_content_range(*head.content_range) : std::nullopt;
        c.req.refused_inside_total = !stated || stated->total < 0 || stated->total == total;
        c.req.answer = Answer::error_status;
    } else {
        c.req.answer = Answer::error_status;
    }
    return false;
}

HttpError TransferLoop::Impl::refusal_of(const Request& r) {
    HttpError error =
        r.refusal_is_reason ? HttpError::refused(r.refusal, r.status) : HttpError::from_status(r.refusal, r.status);
    error.retry_after = r.retry_after;
    return error;
}
