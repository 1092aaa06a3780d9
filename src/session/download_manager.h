#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "downloader/download_task.h"
#include "session/download_groups.h"
#include "session/download_queue.h"
#include "session/file_ledger.h"
#include "session/strand.h"
#include "session/target_decision.h"

class SharedLists;

class ConfigManager;
class QuorlinDownloader;
struct HistoryNote;

// The one owner of downloads, for the window and for quorlin-dl alike: the
// list (each download known by its file's absolute path), the queue, the
// ledger of the files the program writes (and the history and unfinished
// records written beside it for display), the restore at start, the decision
// on what stands at a target path, and pausing everything on exit. The front ends
// show what it reports and ask the user what it asks; they keep no list and
// apply no rule of their own.
//
// Threads: any method may be called from any thread; the front ends call
// them from one (the window's UI thread, quorlin-dl's main thread). Every
// change of a download's state, and every listener call, runs on the
// manager's strand, one at a time and never under a lock of the caller's:
// an action (pause, stop, ...) returns once it has been applied, and the
// engine's reports from the transfer threads are applied in the order they
// came. The listener is therefore called on the strand's thread, so a window
// posts what it needs to its own thread; it must never wait there for a
// thread that may be waiting for the manager. The question of `add` is
// asked on the caller's thread.
class DownloadManager {
public:
    struct Refusal;
    struct Listener {
        std::function<void(const std::shared_ptr<DownloadTask>&)> progress;
        // The task's state changed. `text` is what a line shows for it
        // ("解析下载地址...", "下载中", "错误: …", from the one table);
        // `is_hashing`: its partial file is being read to continue its SHA-256.
        std::function<void(const std::shared_ptr<DownloadTask>&, const std::string& text, bool is_hashing)> status;
        // A run ended; the task's typed outcome says how. Called after its
        // records were written.
        std::function<void(const std::shared_ptr<DownloadTask>&)> ended;
        // A line for the event log. An action's line ("暂停下载: …") is what a
        // terminal shows too; a status line also came as `status`; a detail
        // (the technical text of a failure, a digest's line, where a file
        // that failed its check went) says again what the download's end
        // says, and belongs in the event log only; a warning is for the user
        // even when all goes well (a part of what they gave was not used).
        enum class Line { action, status, engine, detail, warning };
        std::function<void(const std::string&, Line)> log;
        std::function<void()> history_changed;
        std::function<void(const BatchResult&)> batch_end;
        // A file held by `add_later` was refused when its turn came (what
        // stands at its path, the folder); `path` is the one `add_later` gave.
        std::function<void(const std::string& path, const Refusal&)> refused;
    };

    // One file asked for.
    struct Request {
        std::string address;  // as the user gave it
        std::string folder;   // "" = the download folder setting
        std::string name;     // "" = from the address (a relative path, sub-folders allowed)
        std::string sha256;   // required digest, lower case; "" = none
        // The program's finished file there is known to be bad (a check read
        // other bytes): it is fetched again, not found up to date.
        bool fetch_anew = false;
        std::int64_t size = -1;  // required size (a listing's); -1 = none
        // A model's file whose program's own copy is of another revision:
        // replacing it is what bringing the copy up to date means, so it is
        // replaced without a question (the new file takes its place only
        // once complete and checked).
        bool replaces_own_copy = false;
    };

    // What the user is asked when something that is not simply the
    // program's own file stands at the target.
    struct Question {
        std::string path;       // the file that stands there
        std::string free_name;  // the name 重命名 would save under (relative, like the request's)
        Owner owner = Owner::user;
        std::string text;       // the whole question, in Chinese
    };
    enum class Answer {
        overwrite,  // replace it, once the new file is complete and checked
        rename,     // save under `free_name`
        carry_on,   // continue it as a partial file (quorlin-dl's -c)
        cancel,     // the user said no: nothing to report
        refuse,     // nobody said what to do with it: a failure of this file
    };
    using Ask = std::function<Answer(const Question&)>;

    // Why a request made no download.
    struct Refusal {
        enum class Kind {
            declined,  // the user answered 取消: nothing to say
            busy,      // another download of this file is active
            clash,     // something stands there and nobody said what to do with it
            bad_input, // the address or name is not usable
            failed,    // the folder cannot be made, ...
        };
        Kind kind = Kind::failed;
        DownloadFailure failure = DownloadFailure::other;
        std::string message;  // Chinese, for the user
        Owner owner = Owner::user;  // for a clash: whose the file is
    };
    struct Added {
        std::shared_ptr<DownloadTask> task;  // null when refused
        std::optional<Refusal> refusal;
    };



    DownloadManager(ConfigManager& config, QuorlinDownloader& engine, Listener listener, int limit);
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // Creates the download (not started): decides on what stands at its
    // path, asking `ask` (on the calling thread) when the user must decide.
    // A download of the same path that has ended makes way for it.
    Added add(const Request& request, const Ask& ask, bool model_folders);
    // Queues them in order; they start as slots free up.
    void start(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    // Many files at once (a long list, a model of thousands): each is held as
    // its address and name, a few hundred bytes, until a slot is near; then
    // it is added as `add` adds it (what stands at its path decided, its
    // `ask` asked, on the owner's thread) and queued, and one refused then is
    // told through Listener::refused with its `target_path`. Once a held
    // file ended and its records are written, the owner forgets it: a long
    // list keeps in memory only what runs. Of a list longer than the history
    // holds, a file's start is no history record and its end is written with
    // others. Checked now, without touching the disk: a bad address or name,
    // or a path the system cannot hold, is refused here, and given back with
    // its index in `files`.
    std::vector<std::pair<size_t, Refusal>> add_later(std::vector<Request>&& files, Ask ask, bool model_folders);

    void pause(const std::shared_ptr<DownloadTask>& task);
    void resume(const std::shared_ptr<DownloadTask>& task);
    void stop(const std::shared_ptr<DownloadTask>& task);
    // Forgets the download; a partial file is deleted only when it is still
    // the one the program wrote, a finished one is kept. It leaves its
    // model's group.
    void remove(const std::shared_ptr<DownloadTask>& task);
    // The same for many at once (a model, the selected rows), in one turn
    // of the strand: the groups are saved once, not once per file.
    void remove(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    // Forgets the downloads that completed and whose workers have ended,
    // as removing their rows one by one would, except that their files and
    // their history records stay as they are. A model's finished files stay
    // until the whole model is. Returns the ones forgotten.
    std::vector<std::shared_ptr<DownloadTask>> forget_finished();
    // Whether `forget_finished` would forget anything now (for a view's
    // 清除已完成): by the same rule, read without waiting for the strand.
    bool has_finished_to_forget() const;
    // A new attempt at a failed or stopped download. One that failed because
    // something stood at its path, or because its .part file was deleted or
    // replaced under it, asks again, as a new download would.
    Added retry(const std::shared_ptr<DownloadTask>& task, const Ask& ask);

    // The unfinished downloads of the last run, all as paused downloads
    // (those that were waiting their turn too), in the list's order as the
    // program closed, and the groups of models with their finished files;
    // how many unfinished ones were restored.
    int restore();

    // Pauses every running or waiting download and records it, and the
    // list's order, so the next start restores them in it; how many were
    // running.
    size_t pause_all();
    // Waits until every paused transfer has written out what it received
    // and its record says what the file then holds; false when `timeout`
    // passed first.
    bool settle(std::chrono::milliseconds timeout);
    // Nothing starts any more.
    void hold();
    // Takes away the folders this owner made for its downloads that hold
    // nothing now (every download in them failed before its first byte);
    // one that anything stands in stays. For a front end's end, when no
    // download runs any more.
    void remove_folders_left_empty();

    std::vector<std::shared_ptr<DownloadTask>> tasks() const;
    std::shared_ptr<DownloadTask> find(const std::string& path) const;
    // The files whose download is still active (waiting, running, paused)
    // or whose worker still ends: `add` refuses another download of any of
    // them.
    std::unordered_set<std::string> busy_paths() const;
    bool is_running(const DownloadTask& task) const;  // a worker of it is alive
    size_t running_workers() const;
    bool wait_workers(std::chrono::milliseconds timeout) const;
    DownloadQueue& queue() { return *queue_; }
    // What the program knows of every file it writes; shared with other
    // processes on the same settings folder.
    FileLedger& ledger() { return *ledger_; }
    // Runs from now on at a lower scheduling priority than the caller's
    // other threads (the window's UI thread keeps its turn while transfers
    // and hashing saturate the CPU).
    void lower_worker_priority() { lower_priority_ = true; }

    // The one rule for where the connection tests aim: the mirror when
    // downloads go there, else the hub.
    std::string connection_test_target() const;

    // Where a request's file would land below its folder, and its absolute
    // path (for messages and checks before anything is created); both throw
    // std::invalid_argument for bad input.
    std::string file_key(const Request& request, bool model_folders) const;
    std::string target_path(const Request& request, bool model_folders) const;

    // A model's files as one group (download_groups.h; `model_group` in
    // model_download.h makes one from a model's plan), kept for the next
    // start: `restore` brings the model back with its finished files. A
    // group of the same key takes the new members in. A file stays in its
    // group until it is removed or its finished model is forgotten, also
    // while it cannot be restored (another process writes it).
    void group(const DownloadGroup& group);
    std::vector<DownloadGroup> groups() const;
    // The group the file at `path` belongs to; none for a file on its own.
    std::optional<DownloadGroup> group_of(const std::string& path) const;
    // How the file at `path` was named as its download was made: a folder
    // and a name below it ("org/model/x.bin" in the download folder for a
    // model's file), as its model, its row or its history record has it;
    // else its own folder and file name. A download of it again under this
    // naming keeps the one history record the file has.
    struct Naming {
        std::string folder;
        std::string name;
    };
    Naming naming_of(const std::string& path) const;
    // What a model's 校验 reads again: the ledger's rows of the files of the
    // group `key` it has complete, in the model's order, each to be compared
    // with the SHA-256 the ledger recorded or, where it has none, the one
    // the model's listing gave. None for an unknown group.
    std::vector<LedgerRow> finished_rows_of_group(const std::string& key) const;
    // Bytes `remove` would delete: the program's own partial file of the
    // download; 0 when removing it loses nothing on disk.
    std::int64_t removal_loss(const DownloadTask& task) const;
    // The same for many downloads at once (a model's files), in one turn of
    // the strand: the bytes, and how many partial files they are in.
    struct Loss {
        std::int64_t bytes = 0;
        int files = 0;
    };
    Loss removal_loss(const std::vector<std::shared_ptr<DownloadTask>>& tasks) const;

private:
    struct Entry;
    // The run of one task, as the strand knows it: at most one at a time.
    struct Run {
        std::shared_ptr<DownloadTask> task;
        std::uint64_t id = 0;  // 0: none under way
        std::thread thread;
        bool saw_end = false;  // its end was reported
        DownloadQueue::Done done;
        // A launch that came while the run was still ending (继续 right
        // after 暂停): it starts once that run returned, unless a pause or a
        // removal drops it first.
        struct Pending {
            bool is_resume = false;
            DownloadQueue::Done done;
        };
        std::optional<Pending> pending;
    };

    Entry* entry_of(const DownloadTask& task);
    std::shared_ptr<DownloadTask> busy_task(const std::string& path) const;
    std::vector<std::shared_ptr<DownloadTask>> forget_finished_here();
    int restore_here();
    size_t pause_all_here();
    // No held file starts any more; those held are dropped, their history
    // written.
    void drop_held_here();
    // A retry of the same task, or of a fresh one in its place, on the strand.
    Added retry_here(const std::shared_ptr<DownloadTask>& task, Entry& entry);
    // The queue's way to run a task: on the strand, now, or once its last
    // run returned.
    void launch(const std::shared_ptr<DownloadTask>& task, bool is_resume, DownloadQueue::Done done);
    void start_run(const std::shared_ptr<DownloadTask>& task, bool is_resume, DownloadQueue::Done done);
    // A run's worker thread: the engine, then the news that it returned.
    void run_worker(const std::shared_ptr<DownloadTask>& task, std::uint64_t id, bool is_resume);
    // What the engine reported, applied on the strand.
    void on_stage(const std::shared_ptr<DownloadTask>& task, std::uint64_t id, RunStage stage);
    void run_returned(const std::shared_ptr<DownloadTask>& task, std::uint64_t id);
    // Whether the file is still the one the program left, and the resume
    // itself; false when the run must not start (the task then ended here).
    bool prepare_run(const std::shared_ptr<DownloadTask>& task, bool is_resume);
    // A launch still waiting for the task's last run to return never starts.
    void overtake(const DownloadTask& task);
    // On the strand: a run of the task is under way.
    bool has_run(const DownloadTask& task) const;
    void join_ended();
    // Whether the file at the task's write path is still the one the program
    // last wrote (or there is none); a run never starts on anything else.
    bool file_is_own(const DownloadTask& task) const;
    void record_paused(const std::shared_ptr<DownloadTask>& task, bool waiting);
    void record_end(const DownloadTask& task);
    // The ledger hears that the task's .part file is durable up to `durable`.
    void record_checkpoint(const DownloadTask& task, std::int64_t durable, const FileIdentity& part);
    // The row a run of `task` starts from: its facts as the task has them.
    LedgerRow ledger_row_of(const DownloadTask& task) const;
    // Sets up a task that continues the program's own .part file (or its
    // finished file, for a refresh) from the ledger's row of it.
    void take_row(DownloadTask& task, const std::optional<LedgerRow>& row, const TargetDecision& decision);
    // Writes to the ledger, where a failure costs a log line, not the download.
    template <typename Work>
    void write_ledger(Work&& work) const;
    void end_here(const std::shared_ptr<DownloadTask>& task, DownloadOutcome outcome);
    void log(const std::string& line, Listener::Line kind = Listener::Line::action) const;
    // The state changed outside a run (paused, waiting, stopped before it ran).
    void state_changed(const std::shared_ptr<DownloadTask>& task) const;
    void history_changed() const;
    // Into the queue, each shown as waiting (the queue's own state) first.
    void enqueue(const std::vector<std::shared_ptr<DownloadTask>>& tasks);
    // The view's copy of which tasks have a run under way.
    void set_running(const DownloadTask& task, bool running);
    // The files at these paths leave their groups; a group they left goes
    // once none of its files is in the list. The ledger hears of it.
    void leave_groups(const std::unordered_set<std::string>& paths);
    std::int64_t removal_loss_here(const DownloadTask& task) const;
    // The finished downloads `forget_finished` takes: completed, without a
    // run still to report (`has_run`), and not a file of a model still
    // under way (worked out once per model, not per file).
    std::vector<std::shared_ptr<DownloadTask>> forgettable(
        const std::function<bool(const DownloadTask&)>& has_run) const;
    // The forgetting and removing on the strand: the one download's file,
    // ledger row and records (the list and the groups are the caller's).
    void remove_here(const std::shared_ptr<DownloadTask>& task);
    // Writes the groups as they are now (a group a record), only the
    // records that changed.
    void save_groups();
    std::vector<DownloadGroup> stored_groups() const;
    // Whether the ledger has the file at `path` complete, and it stands there.
    bool is_finished_file(const std::string& path) const;
    // After `restore` made the unfinished downloads: the stored groups'
    // finished files come back completed, and the groups with them.
    void restore_groups(const std::vector<DownloadGroup>& stored);
    // The list's order as the program closes, for the next start's restore:
    // the files a next start brings back (unfinished ones, a model's files),
    // and of the stored ones another process left only those an unfinished
    // record, a partial ledger row or a group still names; the positions of
    // the files it names (others after them, as found).
    void remember_order();
    std::map<std::string, size_t> remembered_order() const;
    // Remembers the folders of `missing_folders` that exist now.
    void note_made(const std::vector<std::string>& folders);
    // On the strand: adds and queues held files while fewer wait than run.
    void feed_later();
    // On the strand: a held file's download ended; it is forgotten.
    void forget_if_held(const std::shared_ptr<DownloadTask>& task);
    // On the strand: the held files' history changes so far, written as one.
    void flush_held_history(bool now);
    // As many as the history keeps: a longer list's files are written to it
    // in batches of this many.
    static constexpr size_t kHeldHistoryBatch = 50;

    ConfigManager& config_;
    QuorlinDownloader& engine_;
    Listener listener_;
    std::unique_ptr<FileLedger> ledger_;
    // The settings file's history and unfinished lists, kept in the ledger
    // while this owner lives (shared with the other front end).
    std::unique_ptr<SharedLists> lists_;
    std::unique_ptr<DownloadQueue> queue_;

    // The list: written on the strand, read by the views at any time.
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;  // in the order they were added
    std::set<std::string> made_folders_;  // by `add`, for the downloads' files
    // Held by `add_later`, in order, on the strand: each file's request with
    // its folder given once for the batch it came in.
    struct HeldBatch {
        std::string folder;
        Ask ask;
        bool model_folders = false;
        bool brief_history = false;  // a list longer than the history holds
    };
    struct HeldFile {
        Request request;  // its folder left empty: the batch's
        std::shared_ptr<const HeldBatch> batch;
    };
    std::deque<HeldFile> later_;
    bool later_held_ = false;  // on the strand: nothing held starts any more
    size_t held_alive_ = 0;    // on the strand: held files added and not yet forgotten
    std::vector<HistoryNote> held_history_;  // on the strand: not yet written

    // Touched on the strand only.
    std::map<const DownloadTask*, Run> runs_;
    std::uint64_t next_run_ = 0;
    std::vector<std::thread> ended_;  // workers that returned, to be joined
    bool alive_ = true;

    // What the views read of the runs; the strand writes it.
    mutable std::mutex running_mutex_;
    mutable std::condition_variable running_changed_;
    std::set<const DownloadTask*> running_;

    std::atomic<bool> lower_priority_{false};
    mutable std::mutex groups_mutex_;  // never held while taking mutex_
    GroupBook groups_;
    // Every change of a download's state, the ledger's writes, the records
    // and the listener's calls run here, one at a time. Last, so it goes
    // first, while everything it touches is still there.
    std::unique_ptr<Strand> strand_;
};
