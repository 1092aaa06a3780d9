#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/file_fingerprint.h"
#include "common/file_identity.h"
#include "downloader/download_outcome.h"
#include "downloader/run_events.h"
#include "downloader/http/validator.h"

class Sha256;
class StreamCheck;

enum class TaskStatus { pending, downloading, paused, completed, stopped, error };

// "pending", "downloading", ... as stored in records and compared by callers.
const char* to_string(TaskStatus status);

// How the finished file compared with the SHA-256 the servers stated.
enum class DigestCheck {
    not_done,     // the transfer has not ended complete (yet)
    no_expected,  // complete, but no server stated a digest: actual_sha256 alone
    passed,       // complete and equal
    failed,       // not equal: status "error", the file set aside beside its name
};

// The event log's line about the finished file's SHA-256 ("校验通过: …",
// "校验失败: …", "SHA-256: …"); "" before the end. Both front ends log it.
class DownloadTask;
std::string digest_log_line(const DownloadTask& task);

// How often a running download's figures (bytes, speed, remaining time) are
// brought up to date and reported; a view that reads them more often sees
// nothing new.
constexpr std::chrono::milliseconds kFiguresInterval{500};

// The callbacks of `download`, called on the thread that runs it.
using ProgressCallback = std::function<void(DownloadTask&)>;
using StatusCallback = std::function<void(DownloadTask&, RunStage)>;

// Where a file that failed its SHA-256 check is moved first:
// "{path}.sha256-mismatch". When anything stands there, the engine takes the
// first free of "{path}.sha256-mismatch (1)", "(2)", ...
std::string mismatch_path(const std::string& filepath);
// The same for a file whose length is not the one listed for it:
// "{path}.size-mismatch", "(1)", ...
std::string size_mismatch_path(const std::string& filepath);

// One file transfer.
//
// Threads: the worker running `download` writes the progress fields, `status`,
// `url` and `error_message`; the UI thread reads them at any time and writes
// `status` through pause/resume. Numbers are atomics and texts sit behind a
// small lock, so a read never sees a torn value; no order among fields is
// promised. save_path, chunk_size, filename and filepath never change.
class DownloadTask {
public:
    DownloadTask(std::string url, std::string save_path, std::string filename = "", int chunk_size = 8192);
    ~DownloadTask();
    DownloadTask(const DownloadTask&) = delete;
    DownloadTask& operator=(const DownloadTask&) = delete;

    static std::string _extract_filename(const std::string& url);

    const std::string save_path;
    const int chunk_size;
    const std::string filename;
    const std::string filepath;

    std::atomic<std::int64_t> total_size{0};
    std::atomic<std::int64_t> downloaded_size{0};
    std::atomic<TaskStatus> status{TaskStatus::pending};
    std::atomic<double> speed{0.0};
    std::atomic<double> eta{0.0};
    // Written by the worker before it sends the final status text, so a
    // status handler that sees "完成..." or "错误: ..." reads the outcome here.
    std::atomic<DigestCheck> digest_check{DigestCheck::not_done};

    std::string url() const;
    void set_url(const std::string& url);
    std::string error_message() const;
    void set_error_message(const std::string& message);
    // The address as the user typed it; the engine never reads it.
    std::string original_url() const;
    void set_original_url(const std::string& url);
    // The SHA-256 the finished file is checked against (64 lower-case hex
    // digits), or "" while none is known: the required one when the user gave
    // one, else what the servers stated. A caller restoring a download sets
    // the stated one from its record; the worker replaces it with what the
    // servers state now.
    std::string expected_sha256() const;
    void set_expected_sha256(const std::string& hex);
    // A SHA-256 the user gave (64 lower-case hex digits): no server's
    // statement replaces it, and a file that differs fails as one that
    // differs from a stated digest does.
    std::string required_sha256() const;
    void set_required_sha256(const std::string& hex);
    // The size the file must have (a model listing's), or -1 for none: an
    // answer of another length fails before a byte is written, a body that
    // ends at another length is set aside as a digest failure is, and a
    // finished file of another length is never found up to date.
    std::int64_t required_size() const { return required_size_; }
    void set_required_size(std::int64_t bytes) { required_size_ = bytes; }
    // The SHA-256 of the whole file as written, once the transfer ended
    // complete (also when it failed its check); "" before.
    std::string actual_sha256() const;
    void set_actual_sha256(const std::string& hex);
    // How the transfer ended. The worker sets it right before it sends an end
    // text ("完成…", "已停止", "错误: …"), so a status handler decides on it,
    // never on the text; `has_outcome` is false from the start of a run and
    // from each "下载中" until the next end.
    DownloadOutcome outcome() const;
    bool has_outcome() const;
    void set_outcome(DownloadOutcome outcome);
    void clear_outcome();

    // Whether the file now at write_path() is this program's own partial
    // file, which a transfer may resume. The front ends decide it from their records
    // before the first `download`; the engine sets it once it wrote the file.
    // A transfer never resumes, marks or empties a file that is not its own.
    bool may_resume() const { return may_resume_; }
    void set_may_resume(bool may) { may_resume_ = may; }
    // Whether the finished file may take the place of a file at `filepath`
    // that is not the program's own: the user chose to overwrite it. Until
    // the final rename that file stays exactly as it was. Without this the
    // rename never replaces anything but the program's own file.
    bool may_replace() const { return may_replace_; }
    void set_may_replace(bool may) { may_replace_ = may; }

    // Where the engine writes: "{filepath}.part" beside the final name, so a
    // file under its final name is always whole. The one rename at the end
    // (after the data reached the disk and was checked) gives it its name.
    std::string write_path() const { return filepath + ".part"; }

    // The program's own finished file stands at `filepath`: the run asks the
    // server whether it is still the current version (its validator), and
    // fetches it anew into the .part file when it is not. The finished file
    // is never written in place.
    bool is_refresh() const { return refresh_; }
    void set_refresh(bool refresh) { refresh_ = refresh; }
    // The program's own finished file at `filepath` as the owner last knew
    // it: the final rename may replace that file, and only while it is
    // still exactly that (a file the user put there meanwhile stays).
    std::optional<FileIdentity> own_final() const;
    void set_own_final(const std::optional<FileIdentity>& identity);
    // The SHA-256 the ledger recorded for the finished file (for a refresh:
    // an up-to-date file is not read again); "" when none.
    std::string recorded_sha256() const;
    void set_recorded_sha256(const std::string& hex);
    // Bytes of the .part file known to be on disk when the program last
    // recorded it; a resume cuts the file back to this first (what a crash
    // left after it was never confirmed). Negative: nothing to cut.
    std::int64_t resume_limit() const { return resume_limit_; }
    void set_resume_limit(std::int64_t bytes) { resume_limit_ = bytes; }

    // The file at write_path() as the engine last left it: when a pause or
    // any other end of a run closed it, before its end text is sent. nullopt
    // while the engine wrote nothing there (or set the file aside). A
    // restored task takes it from its record.
    std::optional<FileFingerprint> written_fingerprint() const;
    void set_written_fingerprint(const std::optional<FileFingerprint>& fingerprint);

    // A file the user told the program to continue although no record makes
    // it the program's own. It is resumed like an own partial file, but it
    // stays the user's: no read-only mark until a run appended to it.
    bool is_adopted() const { return adopted_; }
    void set_adopted(bool adopted) { adopted_ = adopted; }
    // Whether the file at write_path() may get the read-only mark: it is the
    // program's own, an adopted one only once the program wrote to it, and
    // still the very file a run last opened (never one put in its place).
    bool may_mark_read_only() const;
    // The .part file as a run opened it; nullopt before any run did.
    std::optional<FileIdentity> part_file() const;
    void set_part_file(const std::optional<FileIdentity>& identity);

    // Where a file that failed its check was moved; "" when none was.
    std::string set_aside_path() const;
    void set_set_aside_path(const std::string& path);

    // What identifies the server's file (its strong ETag, else its
    // Last-Modified) as the first answer gave it; every resuming or ranged
    // request sends it as If-Range. A restored task takes it from its record.
    Validator validator() const;
    void set_validator(const Validator& validator);

    // Asked from any thread; the run ends at its next look (a transfer looks
    // at least every few hundred milliseconds, a rest wakes at once).
    void stop();
    void pause();
    void resume();
    bool is_stopped() const;
    bool is_paused() const;
    // Waits `time` unless the task is or gets stopped or paused: true when
    // the whole time passed.
    bool rest(std::chrono::milliseconds time);

    // Whether a run appended a byte to the file: from then on an adopted
    // file holds the program's bytes too and may be marked read-only.
    bool has_appended() const { return appended_; }
    void note_appended() { appended_ = true; }
    // The engine's running SHA-256 of the file's first bytes, kept between
    // runs so a resume in the same process need not read the prefix again.
    // Only the task's one run touches it.
    const std::shared_ptr<Sha256>& file_hash() const { return file_hash_; }
    void set_file_hash(std::shared_ptr<Sha256> hash) { file_hash_ = std::move(hash); }
    // The same for the fast checksum the finished file is read back against.
    const std::shared_ptr<StreamCheck>& stream_check() const { return stream_check_; }
    void set_stream_check(std::shared_ptr<StreamCheck> check) { stream_check_ = std::move(check); }

private:
    mutable std::mutex text_mutex_;
    std::string url_;
    std::string error_message_;
    std::string original_url_;
    std::string expected_sha256_;
    std::string required_sha256_;
    std::string actual_sha256_;
    DownloadOutcome outcome_;
    bool has_outcome_ = false;
    Validator validator_;
    std::string recorded_sha256_;
    std::optional<FileIdentity> own_final_;
    std::optional<FileIdentity> part_file_;
    std::string set_aside_path_;
    std::optional<FileFingerprint> written_fingerprint_;
    std::atomic<bool> may_resume_{false};
    std::atomic<bool> adopted_{false};
    std::atomic<bool> may_replace_{false};
    std::atomic<bool> refresh_{false};
    std::atomic<std::int64_t> resume_limit_{-1};
    std::atomic<std::int64_t> required_size_{-1};

    std::atomic<bool> appended_{false};
    std::shared_ptr<Sha256> file_hash_;
    std::shared_ptr<StreamCheck> stream_check_;

    // Read for every piece a transfer takes, so plain atomics; written under
    // `wake_mutex_` so that a rest cannot miss the wake-up.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_event_{false};
    std::atomic<bool> paused_{false};
};
