#include "downloader/transfer/parallel_transfer.h"

#include <algorithm>
#include <curl/curl.h>
#include <exception>
#include <optional>
#include <stdexcept>

#include "common/console.h"
#include "downloader/http/answer_check.h"
#include "downloader/failure_reason.h"
#include "downloader/file_marks.h"
#include "downloader/transfer/partial_file.h"
#include "downloader/transfer/range_planner.h"
#include "downloader/transfer/reorder_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;
using BodyAction = HttpSession::BodyAction;
constexpr auto kReportInterval = std::chrono::milliseconds(500);
// Bounds how late a stop or a pause is noticed while no data arrives.
constexpr int kPollMs = 100;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How a range request's answer was judged.
enum class Answer { pending, ok, not_ranged, bad_range, other_version, expired, error_status };

struct Connection {
    std::unique_ptr<HttpSession> session;
    std::string url;
    ByteRange range;          // the bytes this request stands for; a steal moves its end down
    std::int64_t cursor = 0;  // where its next byte belongs
    int partner = -1;         // the other copy of the head's remainder, if one was asked for
    bool is_copy = false;     // this is the second copy
    bool reached_end = false;
    bool piece_paid = false;  // the piece curl hands over (again) was paid for
    bool held_by_speed = false;
    Answer answer = Answer::pending;
    long status = 0;
    std::string refusal;  // why the answer was not taken: the message for the user
    bool is_active() const { return session != nullptr; }
};

}  // namespace

struct ParallelTransfer::Impl {
    Impl(TransferRun& run_arg, Settings settings_arg)
        : run(run_arg), task(run_arg.task), settings(std::move(settings_arg)) {}

    TransferRun& run;
    DownloadTask& task;
    Settings settings;
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
    std::vector<Connection> connections;
    std::optional<RangePlanner> planner;
    ReorderBuffer buffer;
    PartialFile file;
    std::string url;
    Validator validator;  // of the version on disk; every answer must agree
    std::int64_t prefix = 0;
    std::int64_t total = 0;
    bool begun = false;

    bool stopped = false;
    bool superseded = false;
    std::string fallback_reason;
    std::exception_ptr failure;  // not the HTTP client's
    std::optional<HttpError> client_failure;

    Clock::time_point last_report{};
    std::int64_t last_reported = 0;
    size_t budget_taken = 0;  // the memory `buffer` takes, as the budget has it

    ~Impl() {
        for (auto& c : connections) drop(c);
        buffer.clear();
        settle_budget();
        run.clear_flush_hook();
    }

    // The buffer's memory grows and shrinks a block at a time; the budget
    // hears of it here.
    void settle_budget() {
        const size_t reserved = buffer.reserved();
        if (reserved > budget_taken) settings.budget->take(reserved - budget_taken);
        else settings.budget->give_back(budget_taken - reserved);
        budget_taken = reserved;
    }

    bool is_over() const {
        return stopped || superseded || failure || client_failure || !fallback_reason.empty();
    }

    void drop(Connection& c) {
        if (!c.session) return;
        curl_multi_remove_handle(multi.get(), static_cast<CURL*>(c.session->easy_handle()));
        c.session.reset();
        if (c.partner >= 0) {
            Connection& other = connections[static_cast<size_t>(c.partner)];
            other.partner = -1;
            other.is_copy = false;
        }
        c.partner = -1;
        c.is_copy = false;
    }

    // The first range that answers correctly opens the file; the single
    // stream before it already told the user "下载中".
    bool begin() {
        if (begun) return true;
        begun = run.act([&] {
            task.total_size = total;
            task.downloaded_size = prefix;
            last_report = settings.clock();
            last_reported = prefix;
            file.open(task.filepath, prefix > 0);
            task.set_may_resume(true);
            file.hash_into(&run.file_hash_unlocked());
            run.set_flush_hook([this] { file.flush(); });
        });
        superseded = !begun;
        return begun;
    }

    void start(Connection& c, ByteRange range, int partner = -1) {
        c = Connection{};
        c.session = std::make_unique<HttpSession>(settings.transfer);
        c.url = url;
        c.range = range;
        c.cursor = range.start;
        c.partner = partner;
        HttpSession& s = *c.session;
        auto headers = settings.headers;
        headers.emplace_back("Range", "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1));
        s.set_url(url);
        s.set_proxies(settings.proxies, url);
        s.set_headers(headers);
        s.set_timeout(settings.timeout);
        s.set_access_token(settings.access_token);
        s.on_headers = [this, &c] { return on_answer(c); };
        s.on_body_paced = [this, &c](const char* data, size_t size) { return on_data(c, data, size); };
        curl_multi_add_handle(multi.get(), static_cast<CURL*>(s.easy_handle()));
    }

    bool on_answer(Connection& c) {
        try {
            return judge_answer(c);
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    }

    // The single stream's rule for answers, read for a range: anything but
    // the exact bytes asked for sends the whole attempt back to one stream,
    // and an address that is refused now may have expired.
    bool judge_answer(Connection& c) {
        HttpSession& s = *c.session;
        c.status = s.response_code();
        quorlin::AnswerHead head{c.status, std::nullopt, std::nullopt};
        if (s.has_header("content-length")) head.content_length = s.header("content-length");
        if (s.has_header("content-range")) head.content_range = s.header("content-range");
        const auto verdict = quorlin::check_answer({c.range.start, c.range.end - 1, total}, head);
        using Use = quorlin::AnswerVerdict::Use;
        if (verdict.use == Use::write_at_first && is_other_version(s)) {
            // A server that ignores If-Range: one stream from the partial
            // file finds out what changed and starts over if it must.
            c.answer = Answer::other_version;
            return false;
        }
        if (verdict.use == Use::write_at_first) {
            // A server may send less than asked; the rest goes out again.
            if (verdict.last + 1 < c.range.end && c.partner < 0) {
                planner->give_back({verdict.last + 1, c.range.end});
                c.range.end = verdict.last + 1;
            }
            c.answer = Answer::ok;
            return begin();
        }
        c.refusal = verdict.error;
        if (c.status >= 200 && c.status < 300) {
            c.answer = c.status == 206 ? Answer::bad_range : Answer::not_ranged;
        } else if (c.status == 403 || c.status == 410) {
            c.answer = Answer::expired;
        } else {
            c.answer = Answer::error_status;
        }
        return false;
    }

    bool is_other_version(HttpSession& s) const {
        const auto optional_header = [&](const char* name) {
            return s.has_header(name) ? std::optional<std::string>(s.header(name)) : std::nullopt;
        };
        return validator.differs_from(Validator::from_answer(optional_header("etag"), optional_header("last-modified")));
    }

    BodyAction on_data(Connection& c, const char* data, size_t size) {
        try {
            if (task.is_stopped()) {
                stop();
                return BodyAction::abort;
            }
            if (task.is_paused() && !wait_at_gate()) return BodyAction::abort;
            if (settings.speed && !c.piece_paid) {
                if (settings.speed->try_take(size).count() > 0) {
                    c.held_by_speed = true;
                    return BodyAction::pause;
                }
                c.piece_paid = true;
            }
            const BodyAction action = take_piece(c, data, size);
            if (action != BodyAction::pause) c.piece_paid = false;
            return action;
        } catch (...) {
            failure = std::current_exception();
            return BodyAction::abort;
        }
    }

    // The piece's bytes into the file or the reorder buffer; pause when there
    // is no room for them yet.
    BodyAction take_piece(Connection& c, const char* data, size_t size) {
        std::int64_t pos = c.cursor;
        auto n = static_cast<std::int64_t>(size);
        if (pos + n >= c.range.end) n = c.range.end - pos;
        if (n <= 0) {
            c.reached_end = true;
            return BodyAction::abort;
        }
        if (pos > prefix) {
            const auto size_n = static_cast<size_t>(n);
            if (buffer.held() + size_n > settings.tuning.buffer_cap) return BodyAction::pause;
            if (settings.budget->is_spent()) {
                buffer.release_spare();
                settle_budget();
                if (settings.budget->is_spent()) return BodyAction::pause;
            }
            buffer.store(pos, data, size_n);
            settle_budget();
        } else if (pos + n > prefix) {
            const std::int64_t skip = prefix - pos;
            if (!append(data + skip, static_cast<size_t>(n - skip))) return BodyAction::abort;
        }
        c.cursor = pos + n;
        if (!report()) return BodyAction::abort;
        if (c.cursor == c.range.end && static_cast<std::int64_t>(size) > n) {
            // Past a range cut short by a steal: the rest is someone else's.
            c.reached_end = true;
            return BodyAction::abort;
        }
        return BodyAction::take;
    }

    bool append(const char* data, size_t size) {
        superseded = !run.act([&] {
            file.append(data, size);
            prefix += static_cast<std::int64_t>(size);
            prefix = buffer.drain(prefix, [this](const char* d, size_t n) { file.append(d, n); });
            task.downloaded_size = prefix;
        });
        if (!settings.budget->has_room()) buffer.release_spare();
        settle_budget();
        return !superseded;
    }

    bool report() {
        const auto now = settings.clock();
        if (now - last_report < kReportInterval) return true;
        superseded = !run.act([&] {
            // Speed counts every byte received, buffered ones too; the size
            // reported stays what is on disk.
            const std::int64_t received = prefix + static_cast<std::int64_t>(buffer.held());
            const double elapsed = std::chrono::duration<double>(now - last_report).count();
            const double speed = static_cast<double>(received - last_reported) / elapsed;
            task.speed = speed;
            task.eta = speed > 0 ? static_cast<double>(total - received) / speed : 0.0;
            run.progress_unlocked();
            last_report = now;
            last_reported = received;
        });
        return !superseded;
    }

    bool wait_at_gate() {
        if (!run.act([&] { file.flush(); }) || !run.wait_at_gate()) {
            superseded = true;
            return false;
        }
        for (auto& c : connections)
            if (c.session) c.session->note_activity();
        // The pause is no part of any speed: the window starts anew.
        last_report = settings.clock();
        last_reported = prefix + static_cast<std::int64_t>(buffer.held());
        return true;
    }

    void stop() {
        if (stopped) return;
        superseded = !run.act([&] {
            file.close();
            run.stopped_unlocked();
        });
        stopped = !superseded;
    }

    // One connection's request is over.
    void finish(Connection& c, CURLcode code) {
        HttpSession::Result result = HttpSession::Result::aborted;
        try {
            result = c.session->complete(code);
        } catch (const HttpError& e) {
            if (!is_over()) client_failure = e;
        }
        const Answer answer = c.answer;
        const ByteRange rest{c.cursor, c.range.end};
        const int partner = c.partner;
        drop(c);
        if (is_over()) return;
        switch (answer) {
            case Answer::not_ranged:
                fallback_reason = "分段请求得到状态 " + std::to_string(c.status);
                return;
            case Answer::bad_range:
                fallback_reason = "分段请求的 Content-Range 不符";
                return;
            case Answer::other_version:
                fallback_reason = "分段请求得到的是服务器上另一版本的文件";
                return;
            case Answer::expired:
                if (c.url != url || re_resolve_once()) {
                    if (partner < 0) planner->give_back(rest);
                    return;
                }
                [[fallthrough]];
            case Answer::error_status:
                client_failure = HttpError::from_status(c.refusal, c.status);
                return;
            case Answer::pending:
            case Answer::ok:
                break;
        }
        if (result == HttpSession::Result::finished || c.reached_end) {
            if (rest.size() > 0 && partner < 0) planner->give_back(rest);
            // The other copy's bytes are all here now.
            if (partner >= 0 && rest.size() <= 0) drop(connections[static_cast<size_t>(partner)]);
        }
    }

    ReResolve* re_resolve = nullptr;

    bool re_resolve_once() {
        if (re_resolve->is_used || re_resolve->url == url) return false;
        re_resolve->is_used = true;
        try {
            HttpSession session(settings.transfer);
            session.set_url(re_resolve->url);
            session.set_proxies(re_resolve->proxies, re_resolve->url);
            session.set_timeout(settings.timeout);
            session.set_access_token(settings.access_token);
            long status = 0;
            std::string final_url;
            session.on_headers = [&] {
                status = session.response_code();
                final_url = session.effective_url();
                return false;
            };
            session.perform();
            if (status < 200 || status >= 300 || final_url.empty()) return false;
            quorlin::print_line("下载地址已失效，重新解析: " + url + " -> " + final_url);
            url = final_url;
            return true;
        } catch (const HttpError& e) {
            quorlin::print_line(std::string("重新解析下载地址失败: ") + e.what());
            return false;
        }
    }

    int head_index() const {
        for (size_t i = 0; i < connections.size(); ++i) {
            const Connection& c = connections[i];
            if (c.is_active() && c.cursor == prefix && c.range.start <= prefix && prefix < c.range.end &&
                c.answer != Answer::pending)
                return static_cast<int>(i);
        }
        return -1;
    }

    // Gives idle connections work: the next piece; else half of the largest
    // range still running; else a second copy of the head's remainder, when
    // the head holds up everything else.
    void schedule() {
        const bool is_full = buffer.held() >= settings.tuning.buffer_cap;
        for (auto& c : connections) {
            if (c.is_active()) continue;
            const int head = head_index();
            const bool head_is_alone = head >= 0 && connections[static_cast<size_t>(head)].partner < 0;
            if (is_full && head_is_alone) {
                start_copy(c, head);
                continue;
            }
            // The piece at the file's end goes out even when the buffer is full.
            if (planner->has_free() && (!is_full || planner->first_free() <= prefix)) {
                start(c, *planner->next_piece());
                continue;
            }
            Connection* victim = nullptr;
            for (auto& other : connections) {
                if (!other.is_active() || other.partner >= 0 || other.answer != Answer::ok) continue;
                if (!victim || other.range.end - other.cursor > victim->range.end - victim->cursor) victim = &other;
            }
            if (!is_full && victim && victim->range.end - victim->cursor >= 2 * settings.tuning.min_steal) {
                const std::int64_t middle = victim->cursor + (victim->range.end - victim->cursor) / 2;
                const ByteRange stolen{middle, victim->range.end};
                victim->range.end = middle;
                start(c, stolen);
                continue;
            }
            if (head_is_alone) start_copy(c, head);
        }
        if (is_full) {
            // Everyone else waits for the head: free the slot of the
            // connection furthest ahead for a second copy of it.
            const int head = head_index();
            if (head < 0 || connections[static_cast<size_t>(head)].partner >= 0) return;
            Connection* furthest = nullptr;
            for (auto& c : connections) {
                if (c.is_active() && c.partner < 0 && &c != &connections[static_cast<size_t>(head)] &&
                    (!furthest || c.cursor > furthest->cursor))
                    furthest = &c;
            }
            if (!furthest) return;
            planner->give_back({furthest->cursor, furthest->range.end});
            drop(*furthest);
            start_copy(*furthest, head);
        }
    }

    void start_copy(Connection& c, int head) {
        Connection& original = connections[static_cast<size_t>(head)];
        const int index = static_cast<int>(&c - connections.data());
        start(c, {original.cursor, original.range.end}, head);
        c.is_copy = true;
        original.partner = index;
    }

    // First copy wins: once the second copy delivers the file's end, the
    // original behind it drops out and the copy carries on alone.
    void settle_copies() {
        for (auto& copy : connections) {
            if (!copy.is_active() || !copy.is_copy || copy.cursor != prefix || copy.answer != Answer::ok) continue;
            Connection& original = connections[static_cast<size_t>(copy.partner)];
            if (original.cursor < prefix) drop(original);
        }
    }

    void wake_paused() {
        const size_t low_water = settings.tuning.buffer_cap / 4 * 3;
        for (auto& c : connections) {
            if (is_over()) return;
            if (c.is_active() && c.held_by_speed) {
                if (settings.speed->wait_time().count() > 0) continue;
                c.held_by_speed = false;
                c.session->resume_body();
                continue;
            }
            if (c.is_active() && c.session->is_body_paused() &&
                (c.cursor == prefix || (buffer.held() <= low_water && settings.budget->has_room())))
                c.session->resume_body();
        }
    }

    // Held connections wake when the speed budget has room again, not a
    // whole poll later.
    int poll_ms() const {
        if (!settings.speed || std::none_of(connections.begin(), connections.end(),
                                            [](const Connection& c) { return c.is_active() && c.held_by_speed; }))
            return kPollMs;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(settings.speed->wait_time());
        return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, kPollMs));
    }

    void fail_from_client(const HttpError& error) {
        const DownloadOutcome outcome = failed_outcome(error);
        run.act([&] {
            try {
                file.close();
            } catch (const std::exception&) {
                // The next attempt resumes from whatever did reach the file.
            }
            task.status = TaskStatus::error;
            task.set_error_message(outcome.reason);
            task.set_outcome(outcome);
            run.status_unlocked("错误: " + outcome.reason);
            if (task.may_resume()) set_file_readonly(task.filepath);
        });
    }

    End end_here(End end) {
        superseded = superseded || !run.act([&] {
            file.close();
            task.downloaded_size = prefix;
        });
        return superseded ? End::superseded : end;
    }

    End loop() {
        while (true) {
            if (task.is_stopped()) stop();
            else if (task.is_paused() && begun) wait_at_gate();
            int running = 0;
            if (!is_over()) curl_multi_perform(multi.get(), &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                for (auto& c : connections) {
                    if (c.session && c.session->easy_handle() == msg->easy_handle) {
                        finish(c, msg->data.result);
                        break;
                    }
                }
            }
            if (superseded) return End::superseded;
            if (stopped) return End::stopped;
            if (failure) std::rethrow_exception(failure);
            if (client_failure) {
                fail_from_client(*client_failure);
                throw *client_failure;
            }
            if (!fallback_reason.empty()) {
                quorlin::print_line("改用单连接下载: " + task.filename + ": " + fallback_reason);
                buffer.clear();
                settle_budget();
                return begun ? end_here(End::single_stream) : End::single_stream;
            }
            if (prefix >= total) return complete();
            settle_copies();
            wake_paused();
            if (is_over()) continue;
            schedule();
            const bool any_active = std::any_of(connections.begin(), connections.end(),
                                                [](const Connection& c) { return c.is_active(); });
            if (!any_active) return begun ? end_here(End::ended_short) : End::ended_short;
            curl_multi_poll(multi.get(), nullptr, 0, poll_ms(), nullptr);
        }
    }

    End complete() {
        bool done = false;
        superseded = !run.act([&] {
            file.close();
            task.downloaded_size = prefix;
            done = true;
            if (settings.on_whole_file) {
                settings.on_whole_file();
                return;
            }
            task.status = TaskStatus::completed;
            task.speed = 0.0;
            task.eta = 0.0;
            DownloadOutcome outcome;
            outcome.end = DownloadEnd::completed;
            task.set_outcome(outcome);
            run.status_unlocked("完成");
            run.progress_unlocked();
        });
        return done ? End::completed : End::superseded;
    }
};

ParallelTransfer::ParallelTransfer(TransferRun& run, Settings settings)
    : impl_(std::make_unique<Impl>(run, std::move(settings))) {
    if (!impl_->multi) throw std::runtime_error("curl_multi_init failed");
    if (!impl_->settings.budget) throw std::invalid_argument("ParallelTransfer needs a buffer budget");
    // Each range on a connection of its own: HTTP/2 would put them all on
    // one, and a CDN that caps each connection would cap them together.
    curl_multi_setopt(impl_->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
}

ParallelTransfer::~ParallelTransfer() = default;

ParallelTransfer::End ParallelTransfer::run(const ParallelStart& start, ReResolve& re_resolve) {
    Impl& d = *impl_;
    d.re_resolve = &re_resolve;
    d.url = start.final_url;
    d.validator = d.task.validator();
    d.prefix = start.resume_pos;
    d.total = start.total;
    const std::int64_t remaining = d.total - d.prefix;
    const int connections = std::max(1, d.settings.connections);
    // All pieces in flight together fill the buffer at most once over. A
    // smaller file gets at least four pieces a connection, so a task holds
    // far less than the cap and one slow piece is a small share of the file.
    const std::int64_t piece = std::max<std::int64_t>(
        16 << 10, std::min<std::int64_t>(static_cast<std::int64_t>(d.settings.tuning.buffer_cap) / connections,
                                         std::max<std::int64_t>(256 << 10, remaining / (4 * connections))));
    d.planner.emplace(d.prefix, d.total, piece);
    const auto used = static_cast<size_t>(std::min<std::int64_t>(connections, (remaining + piece - 1) / piece));
    d.connections.resize(std::max<size_t>(1, used));
    for (auto& c : d.connections)
        if (d.planner->has_free()) d.start(c, *d.planner->next_piece());
    return d.loop();
}
