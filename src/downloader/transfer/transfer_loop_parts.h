#pragma once

// What the transfer loop's files share: its state (`TransferLoop::Impl`) and
// the requests and connections it keeps. Only the transfer loop's own files
// include it.
#include <algorithm>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <memory>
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
#include "downloader/transfer/tail_check.h"
#include "downloader/transfer/task_files.h"
#include "downloader/transfer/transfer_loop.h"

namespace transfer_loop_parts {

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
    // Read to its end past the buffer's bound: its connection, known to be
    // fast, is then free for the copy of a range that holds the file back.
    bool let_finish = false;
    bool closes = false;  // found slow: its connection is not used again
    // A 416 that names the file's total as the one being written: this
    // range was refused, not the file changed.
    bool refused_inside_total = false;
};

// One of the download's connections, across the requests it makes: when it
// may ask again, and how often it failed in a row.
struct Slot {
    Request req;
    Clock::time_point rest_until{};
    int failures = 0;
    // Its last request ended whole on a connection that stays open: the
    // next request is likely to go over a connection known to be good.
    bool warm = false;
    bool is_active() const { return req.session != nullptr; }
};


}  // namespace transfer_loop_parts

// Internal to the transfer loop's files, which all work in these terms.
using namespace transfer_loop_parts;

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
    // Where the first request asks from: `resume_pos`, or before it by the
    // overlap a server without a version must send again.
    std::int64_t asked_from = 0;
    std::optional<TailMatch> tail;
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
    // Bytes reached the file since the address was last looked up: an
    // expiry now is a signed address running out, as CDNs' do on every
    // long download, not a failure.
    bool landed_since_resolve = true;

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
    void settle_budget();

    bool is_over() const { return ending.has_value(); }

    void end_with(End end);

    void fail(std::exception_ptr failure, bool reported);

    // Ends the slot's request; what it learnt stays with the caller.
    Request drop(Slot& c);

    // The same for a request whose handle has left the multi handle already.
    Request release(Slot& c);

    // On an idle slot.
    void start(Slot& c, ByteRange range, bool is_first);

    bool on_answer(Slot& c);

    // The rule for a whole download: the answer may start the file over, go
    // on from the partial file, or say the file is complete already.
    bool judge_first(Slot& c);

    // What the servers state now wins over what a restored record carried
    // (the record of a pause written meanwhile carries it on); a digest the
    // user gave is what the file must match.
    void note_stated_sha256(const HttpSession& s);

    RangeBook::Tuning book_tuning(std::int64_t remaining) const;

    static Validator validator_of(const HttpSession& s);

    // A body stated as a few KiB at most (an error page), worth reading to
    // keep the connection.
    static bool is_short_page(const quorlin::AnswerHead& head);

    static quorlin::AnswerHead head_of(const HttpSession& s, long status);

    // A range must be exactly the bytes asked for, or fewer from the same
    // start; anything else means the server does not serve ranges as asked.
    bool judge_range(Slot& c);

    BodyAction on_data(Slot& c, const char* data, size_t size);

    // What may wait in memory ahead of the file. Under a speed limit every
    // byte fetched ahead was paid for at the head's expense and is lost on
    // a pause: a second of the limit ahead keeps every connection busy, and
    // the head then gets the budget the others must wait for.
    size_t ahead_cap() const;

    // Room in the buffer for bytes ahead of the file; the head writes
    // straight to the file and never waits for it.
    bool has_room_for(size_t size);

    // One chunk of a connection's body.
    void take(Slot& c, const char* data, size_t size);

    // The first stream goes on as the head range; the others join it.
    void split(Slot& first);

    void append(const char* data, size_t size);

    // What has arrived: on disk, or held in memory to be written in order.
    // Counting only the disk, the figure stood still for seconds while the
    // pieces ahead of a slow range arrived. A run that ends sets it back to
    // what is on disk.
    std::int64_t count_arrived();

    void report(Clock::time_point at);

    // A pause ends the run: what is in order goes to disk, the file is
    // closed with the program's fingerprint noted, the connections go, and
    // 继续 starts a new run from the file. Pieces held ahead of the prefix
    // are fetched again then.
    void pause_here();

    void stop();

    // Whether what stands at the path is still the file this attempt holds
    // open (or closed last): a file deleted, moved away or replaced keeps
    // taking our writes through the descriptor, and only this shows it.
    bool file_still_there(const std::optional<FileIdentity>& held) const;

    // Overrides whatever else was ending the attempt: nothing of it may be
    // called complete, paused or resumable.
    void file_gone();

    // Closes the file (durable once closed) and records how far it is good;
    // false, with the run failed, when the file was taken away meanwhile.
    bool close_and_record();

    // Every few seconds the writer makes what it wrote durable; once it has,
    // the checkpoint is recorded with the file as it is held.
    void keep_durable(Clock::time_point at);

    // A range that could not be fetched goes back to the book, and its slot
    // waits a moment (what the server asked, within reason) before the next.
    void range_failed(Slot& c, const HttpError& error, std::optional<std::chrono::seconds> wait);

    // One connection's request is over.
    void finish(Slot& c, int code);

    // The first stream alone: it ends the attempt as one stream always did.
    void finish_first(const Request& ended, const std::optional<HttpError>& error);

    // What a connection's refused answer fails with: the check's own words,
    // or the status worded from its kind.
    static HttpError refusal_of(const Request& r);

    // A refused address may have expired: a signed address from a CDN. It
    // is looked up again from the address the download began with, each
    // time it happens but not more often than every few seconds.
    void expired(Slot& c, const Request& ended);

    // The same for the first stream, which asked a signed address looked up
    // before the run (resolve-only): it starts again at a fresh one. False
    // when there is none, or the address was refused before any byte came
    // through it: then it is the refusal it seems.
    bool first_expired(const Request& ended);

    // The address the download began with, asked again: the fresh final
    // address ("" when the hub's answer gives none); none when it could not
    // be asked (the network failed).
    std::optional<std::string> look_up_again();

    void settle(bool was_on_disk);

    // Slow connections give back what the others would bring sooner, and
    // idle slots take work from the book once their rest is over, those
    // whose connection just proved itself first. A range that holds the file
    // back while every slot is busy and the buffer fills up waits for the
    // connection with the least still to come, read to its end past the
    // buffer's bound.
    void schedule();

    void wake_paused();

    // Held connections wake when the speed budget has room again, not a
    // whole poll later.
    std::chrono::milliseconds poll_limit() const;

    // Back to one stream from the end of the file: the extra connections go.
    void fall_back();

    Result loop();

    // What the file is left as for each ending; the connections close with
    // the loop.
    Result close(End end);
};
