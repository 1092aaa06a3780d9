#include "downloader/transfer/transfer_loop.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

#include "common/display_format.h"
#include "downloader/failure_reason.h"
#include "downloader/file_marks.h"
#include "downloader/http/answer_check.h"
#include "downloader/http/content_range.h"
#include "downloader/http/multi_session.h"
#include "downloader/http/stated_digest.h"
#include "downloader/transfer/free_space.h"
#include "downloader/transfer/partial_file.h"
#include "downloader/transfer/range_book.h"
#include "downloader/transfer/reorder_buffer.h"
#include "downloader/transfer/sha256.h"
#include "downloader/transfer/speed_budget.h"
#include "downloader/transfer/speed_meter.h"
#include "downloader/transfer/split_probe.h"
#include "downloader/transfer/task_files.h"

#include <fcntl.h>

namespace {

using Clock = std::chrono::steady_clock;
using BodyAction = HttpSession::BodyAction;
using namespace std::chrono_literals;
// Bounds how late a stop or a pause is noticed while no data arrives.
constexpr auto kPoll = std::chrono::milliseconds(100);
// How often the data on disk is made durable and recorded: what a crash can
// cost at most, in time.
constexpr auto kCheckpointInterval = std::chrono::seconds(5);
// The first checkpoints come sooner (1 s, 2 s, 4 s): a program killed again
// and again within a few seconds still keeps a little more each time.
constexpr auto kFirstCheckpoint = std::chrono::seconds(1);

// How an answer was judged.
enum class Answer { pending, ok, complete_already, not_ranged, bad_range, other_version, expired, error_status, refused };

// One request on a slot: what it asked for and how its answer was judged.
// It ends with its request; the slot outlives it.
struct Request {
    std::unique_ptr<HttpSession> session;
    std::string url;
    // The first stream: open-ended, judged by the rule for a whole download.
    bool is_first = false;
    std::int64_t asked_end = -1;  // end of the bytes asked for; -1: to the end of the file
    std::int64_t cursor = 0;      // where its next byte belongs
    bool reached_end = false;     // we ended it: the rest is someone else's
    Answer answer = Answer::pending;
    long status = 0;
    std::string refusal;  // why the answer was not taken
    bool refusal_is_reason = false;  // the check worded it for the user; else the status is the failure
    std::string auth_refusal;  // the hub or mirror refused: with or without the token
    std::optional<std::chrono::seconds> retry_after;
    // Its range is done by another copy: dropped by the loop, since a
    // handle may not be removed from inside a callback.
    bool cancelled = false;
    bool held_by_speed = false;   // paused until the speed budget has room
};

// One of the download's connections, across the requests it makes: when it
// may ask again, and how often it failed in a row.
struct Slot {
    Request req;
    Clock::time_point rest_until{};
    int failures = 0;
    bool is_active() const { return req.session != nullptr; }
};

}  // namespace

DownloadError longer_than_server(std::int64_t on_disk, std::int64_t total) {
    return DownloadError(DownloadFailure::name_clash,
                         "本地文件比服务器上的文件大（本地 " + quorlin::format_size(on_disk) + "，服务器 " +
                             quorlin::format_size(total) + "），没有改动它",
                         std::to_string(on_disk) + " bytes on disk, " + std::to_string(total) + " on the server");
}

struct TransferLoop::Impl {
    Impl(TransferRun& run_arg, Settings settings_arg)
        : run(run_arg), task(run_arg.task), settings(std::move(settings_arg)), path(task.write_path()) {}

    TransferRun& run;
    DownloadTask& task;
    Settings settings;
    // Where this attempt writes: the task's file, or the staged one beside it.
    const std::string path;
    MultiSession multi;
    std::vector<Slot> connections;
    std::optional<RangeBook> book;
    std::optional<SplitProbe> probe;
    ReorderBuffer buffer;
    PartialFile file;
    ReResolve* re_resolve = nullptr;
    std::string url;  // final address, after redirects; every range asks for it directly
    Validator validator;  // of the version being written; every answer must agree
    std::int64_t resume_pos = 0;
    std::int64_t known_total = 0;
    std::int64_t prefix = 0;
    std::int64_t total = 0;  // 0: the server did not say
    bool begun = false;      // an answer was accepted and the file is open
    bool is_split = false;
    // How the attempt ends, set once by what ends it first, and what it
    // learnt on the way.
    std::optional<End> ending;
    Result result;
    // A failure the HTTP client reported to the user already: the file is
    // left marked as the program's own partial file.
    bool failure_reported = false;
    std::string fallback_reason;
    int failures_without_progress = 0;

    Clock::time_point last_report{};
    // The file as this attempt opened it: what stands at the path must stay
    // that file, or the run ends without calling it complete.
    std::optional<FileIdentity> opened;
    Clock::time_point next_checkpoint{};
    Clock::duration checkpoint_gap = kFirstCheckpoint;
    SpeedMeter meter;
    size_t budget_taken = 0;  // the memory `buffer` takes, as the budget has it

    ~Impl() {
        for (auto& c : connections) drop(c);
        buffer.clear();
        settle_budget();
    }

    Clock::time_point now() const { return settings.clock(); }

    int index_of(const Slot& c) const { return static_cast<int>(&c - connections.data()); }

    // The buffer's memory grows and shrinks a block at a time; the budget
    // hears of it here.
    void settle_budget() {
        const size_t reserved = buffer.reserved();
        if (reserved > budget_taken) settings.budget->take(reserved - budget_taken);
        else settings.budget->give_back(budget_taken - reserved);
        budget_taken = reserved;
    }

    bool is_over() const { return ending.has_value(); }

    void end_with(End end) {
        if (!ending) ending = end;
    }

    void fail(std::exception_ptr failure, bool reported) {
        if (ending) return;
        ending = End::failed;
        result.failure = std::move(failure);
        failure_reported = reported;
    }

    // Ends the slot's request; what it learnt stays with the caller.
    Request drop(Slot& c) {
        if (c.req.session) multi.remove(*c.req.session);
        return release(c);
    }

    // The same for a request whose handle has left the multi handle already.
    Request release(Slot& c) {
        Request ended = std::move(c.req);
        c.req = Request{};
        if (!ended.session) return ended;
        ended.session.reset();
        if (book) book->release(index_of(c));
        return ended;
    }

    // On an idle slot.
    void start(Slot& c, ByteRange range, bool is_first) {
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

    bool on_answer(Slot& c) {
        try {
            return c.req.is_first ? judge_first(c) : judge_range(c);
        } catch (...) {
            fail(std::current_exception(), false);
            return false;
        }
    }

    // The rule for a whole download: the answer may start the file over, go
    // on from the partial file, or say the file is complete already.
    bool judge_first(Slot& c) {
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
        auto verdict = quorlin::check_answer({resume_pos, -1, known_total}, head);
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
                c.req.answer = Answer::refused;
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
        // Before the file is opened: a download that cannot fit leaves the
        // partial file exactly as it was.
        if (total > 0) {
            if (settings.reserve_space) settings.reserve_space(total - from);
            else ensure_free_space(path, total - from);
        }
        url = s.effective_url();
        c.req.cursor = from;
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
            total - from >= settings.tuning.min_bytes && (resuming || requested == 0))
            probe.emplace(settings.tuning, from, total);
        return true;
    }

    // What the servers state now wins over what a restored record carried
    // (the record of a pause written meanwhile carries it on); a digest the
    // user gave is what the file must match.
    void note_stated_sha256(const HttpSession& s) {
        const std::string stated = quorlin::stated_sha256(s.final_answer(), s.redirect_answers(), settings.hub_host);
        if (!stated.empty() && task.required_sha256().empty()) task.set_expected_sha256(stated);
    }

    RangeBook::Tuning book_tuning(std::int64_t remaining) const {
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
        t.slow_share = settings.tuning.slow_share;
        return t;
    }

    static Validator validator_of(const HttpSession& s) {
        const auto optional_header = [&](const char* name) {
            return s.has_header(name) ? std::optional<std::string>(s.header(name)) : std::nullopt;
        };
        return Validator::from_answer(optional_header("etag"), optional_header("last-modified"));
    }

    // A body stated as a few KiB at most (an error page), worth reading to
    // keep the connection.
    static bool is_short_page(const quorlin::AnswerHead& head) {
        if (!head.content_length) return false;
        try {
            return std::stoll(*head.content_length) <= 16 * 1024;
        } catch (const std::exception&) {
            return false;
        }
    }

    static quorlin::AnswerHead head_of(const HttpSession& s, long status) {
        quorlin::AnswerHead head{status, std::nullopt, std::nullopt};
        if (s.has_header("content-length")) head.content_length = s.header("content-length");
        if (s.has_header("content-range")) head.content_range = s.header("content-range");
        return head;
    }

    // A range must be exactly the bytes asked for, or fewer from the same
    // start; anything else means the server does not serve ranges as asked.
    bool judge_range(Slot& c) {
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
        } else {
            c.req.answer = Answer::error_status;
        }
        return false;
    }

    BodyAction on_data(Slot& c, const char* data, size_t size) {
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
                if (book) book->set_paused(index_of(c), true, now());
                return BodyAction::pause;
            }
            if (book && c.req.cursor > prefix && !has_room_for(size)) {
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

    // What may wait in memory ahead of the file. Under a speed limit every
    // byte fetched ahead was paid for at the head's expense and is lost on
    // a pause: a second of the limit ahead keeps every connection busy, and
    // the head then gets the budget the others must wait for.
    size_t ahead_cap() const {
        const size_t cap = settings.tuning.buffer_cap;
        const std::int64_t rate = settings.speed ? settings.speed->rate() : 0;
        if (rate <= 0) return cap;
        return std::clamp<size_t>(static_cast<size_t>(rate), std::min<size_t>(cap, 1 << 20), cap);
    }

    // Room in the buffer for bytes ahead of the file; the head writes
    // straight to the file and never waits for it.
    bool has_room_for(size_t size) {
        if (buffer.held() + size > ahead_cap()) return false;
        if (!settings.budget->is_spent()) return true;
        buffer.release_spare();
        settle_budget();
        return !settings.budget->is_spent();
    }

    // One chunk of a connection's body.
    void take(Slot& c, const char* data, size_t size) {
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
        if (d.drop >= 0) connections[static_cast<size_t>(d.drop)].req.cancelled = true;
        if (d.range_done && (c.req.asked_end < 0 || c.req.cursor < c.req.asked_end)) c.req.reached_end = true;
        report(at);
        if (probe && probe->note(at, prefix) == SplitProbe::Verdict::split) split(c);
    }

    // The first stream goes on as the head range; the others join it.
    void split(Slot& first) {
        probe.reset();
        is_split = true;
        const int me = index_of(first);
        const ByteRange range = book->range_of(me);
        const std::int64_t piece = book_tuning(total - prefix).piece;
        book.emplace(prefix, total, book_tuning(total - prefix));
        book->hold(me, {range.start, std::min(range.end, range.start + piece)}, now());
        book->answered(me, now());
    }

    void append(const char* data, size_t size) {
        if (size > 0) task.note_appended();
        file.append(data, size);
        prefix += static_cast<std::int64_t>(size);
        prefix = buffer.drain(prefix, [this](const char* d, size_t n) { file.append(d, n); });
        count_arrived();
        if (!settings.budget->has_room()) buffer.release_spare();
        settle_budget();
    }

    // What has arrived: on disk, or held in memory to be written in order.
    // Counting only the disk, the figure stood still for seconds while the
    // pieces ahead of a slow range arrived. A run that ends sets it back to
    // what is on disk.
    std::int64_t count_arrived() {
        const std::int64_t received = prefix + static_cast<std::int64_t>(buffer.held());
        task.downloaded_size = received;
        return received;
    }

    void report(Clock::time_point at) {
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

    // A pause ends the run: what is in order goes to disk, the file is
    // closed with the program's fingerprint noted, the connections go, and
    // 继续 starts a new run from the file. Pieces held ahead of the prefix
    // are fetched again then.
    void pause_here() {
        if (ending) return;
        if (!close_and_record()) return;
        task.downloaded_size = prefix;
        run.paused();
        end_with(End::paused);
    }

    void stop() {
        if (ending) return;
        if (!close_and_record()) return;
        task.downloaded_size = prefix;
        run.stopped();
        end_with(End::stopped);
    }

    // Whether what stands at the path is still the file this attempt holds
    // open (or closed last): a file deleted, moved away or replaced keeps
    // taking our writes through the descriptor, and only this shows it.
    bool file_still_there(const std::optional<FileIdentity>& held) const {
        if (!held) return true;
        const auto now = part_identity(task);
        return now && now->is_same_file(*held);
    }

    // Overrides whatever else was ending the attempt: nothing of it may be
    // called complete, paused or resumable.
    void file_gone() {
        ending = End::failed;
        failure_reported = false;
        // Whatever stands at the path now is not ours to continue or mark.
        task.set_may_resume(false);
        run.reset_hashes();
        result.failure = std::make_exception_ptr(DownloadError(
            DownloadFailure::file_replaced, "下载中的文件被删除或替换了，已停止；重试将重新下载: " + path));
    }

    // Closes the file (durable once closed) and records how far it is good;
    // false, with the run failed, when the file was taken away meanwhile.
    bool close_and_record() {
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

    // Every few seconds the writer makes what it wrote durable; once it has,
    // the checkpoint is recorded with the file as it is held.
    void keep_durable(Clock::time_point at) {
        if (!file.is_open()) return;
        if (const auto durable = file.take_durable()) {
            const auto held = file.identity();
            if (!file_still_there(held)) return file_gone();
            if (held) run.checkpoint(*durable, *held);
        }
        if (at >= next_checkpoint) {
            file.request_durable();
            checkpoint_gap = std::min<Clock::duration>(2 * checkpoint_gap, kCheckpointInterval);
            next_checkpoint = at + checkpoint_gap;
        }
    }

    // A range that could not be fetched goes back to the book, and its slot
    // waits a moment (what the server asked, within reason) before the next.
    void range_failed(Slot& c, const HttpError& error, std::optional<std::chrono::seconds> wait) {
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

    // One connection's request is over.
    void finish(Slot& c, int code) {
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
                if (ended.status >= 500 || ended.status == 429)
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

    // The first stream alone: it ends the attempt as one stream always did.
    void finish_first(const Request& ended, const std::optional<HttpError>& error) {
        if (error) return fail(std::make_exception_ptr(*error), true);
        switch (ended.answer) {
            case Answer::complete_already: return settle(true);
            case Answer::other_version: return end_with(End::file_changed);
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

    // What a connection's refused answer fails with: the check's own words,
    // or the status worded from its kind.
    static HttpError refusal_of(const Request& r) {
        HttpError error =
            r.refusal_is_reason ? HttpError::refused(r.refusal, r.status) : HttpError::from_status(r.refusal, r.status);
        error.retry_after = r.retry_after;
        return error;
    }

    // A refused address may have expired: a signed address from a CDN. It
    // is looked up again from the address the download began with, each
    // time it happens but not more often than every few seconds.
    void expired(Slot& c, const Request& ended) {
        const HttpError refused = refusal_of(ended);
        if (ended.url != url) return range_failed(c, refused, std::chrono::seconds(0));
        if (re_resolve->url == url) return fail(std::make_exception_ptr(refused), true);
        const Clock::time_point at = now();
        if (re_resolve->last && at - *re_resolve->last < settings.tuning.re_resolve_gap) {
            range_failed(c, refused, std::nullopt);
            c.rest_until = std::max(c.rest_until, *re_resolve->last + settings.tuning.re_resolve_gap);
            return;
        }
        re_resolve->last = at;
        const std::string fresh = look_up_again();
        if (fresh.empty() || fresh == url) return fail(std::make_exception_ptr(refused), true);
        run.event(EngineEvent::address_reresolved, "下载地址已失效，重新解析: " + url + " -> " + fresh);
        url = fresh;
        range_failed(c, refused, std::chrono::seconds(0));
    }

    std::string look_up_again() {
        try {
            HttpSession session(settings.transfer);
            session.set_url(re_resolve->url);
            session.set_proxies(re_resolve->proxies, re_resolve->url);
            session.set_timeout(settings.timeout);
            session.set_access_token(settings.access_token);
            session.keep_going = [this] { return !task.is_stopped() && !task.is_paused(); };
            long status = 0;
            std::string final_url;
            session.on_headers = [&] {
                status = session.response_code();
                final_url = session.effective_url();
                return false;
            };
            session.perform();
            if (status < 200 || status >= 300) return "";
            return final_url;
        } catch (const HttpError& e) {
            run.event(EngineEvent::resolve_failed, std::string("重新解析下载地址失败: ") + e.what());
            return "";
        }
    }

    void settle(bool was_on_disk) {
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

    // Idle slots take work from the book, once their rest is over. A range
    // held back while every slot is busy and the buffer fills up takes the
    // slot of the connection furthest ahead.
    void schedule() {
        const Clock::time_point at = now();
        for (auto& c : connections) {
            if (c.is_active() || at < c.rest_until) continue;
            const auto work = book->assign(index_of(c), at);
            if (!work) continue;
            start(c, work->bytes, false);
        }
        if (buffer.held() < ahead_cap() / 4 * 3 && !settings.budget->is_spent()) return;
        if (book->laggard(at) < 0) return;
        Slot* furthest = nullptr;
        for (auto& c : connections) {
            if (c.is_active() && !book->has_partner(index_of(c)) && c.req.cursor > prefix &&
                (!furthest || c.req.cursor > furthest->req.cursor))
                furthest = &c;
        }
        if (!furthest) return;
        drop(*furthest);
        if (const auto work = book->assign(index_of(*furthest), at)) start(*furthest, work->bytes, false);
    }

    void wake_paused() {
        const size_t low_water = ahead_cap() / 4 * 3;
        for (auto& c : connections) {
            if (is_over()) return;
            if (!c.is_active() || !c.req.session->is_body_paused()) continue;
            if (c.req.held_by_speed) {
                if (settings.speed->wait_time().count() > 0) continue;
                c.req.held_by_speed = false;
            } else if (!(c.req.cursor <= prefix || (buffer.held() <= low_water && settings.budget->has_room()))) {
                continue;
            }
            if (book) book->set_paused(index_of(c), false, now());
            c.req.session->resume_body();
        }
    }

    // Held connections wake when the speed budget has room again, not a
    // whole poll later.
    std::chrono::milliseconds poll_limit() const {
        if (!settings.speed || std::none_of(connections.begin(), connections.end(),
                                            [](const Slot& c) { return c.is_active() && c.req.held_by_speed; }))
            return kPoll;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(settings.speed->wait_time());
        return std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(1), kPoll);
    }

    // Back to one stream from the end of the file: the extra connections go.
    void fall_back() {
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
        known_total = total;
        start(connections.front(), {prefix, total}, true);
    }

    Result loop() {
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

    // What the file is left as for each ending; the connections close with
    // the loop.
    Result close(End end) {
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
};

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
    d.connections.resize(static_cast<size_t>(std::max(1, d.settings.connections)));
    d.start(d.connections.front(), {resume_pos, 0}, true);
    return d.loop();
}
