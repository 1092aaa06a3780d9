#include "downloader/download_task.h"

#include <chrono>
#include <filesystem>

#include "downloader/file_marks.h"
#include "common/safe_text.h"
#include "downloader/url_text.h"

const char* to_string(TaskStatus status) {
    switch (status) {
        case TaskStatus::pending: return "pending";
        case TaskStatus::downloading: return "downloading";
        case TaskStatus::paused: return "paused";
        case TaskStatus::completed: return "completed";
        case TaskStatus::stopped: return "stopped";
        case TaskStatus::error: return "error";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "error";
}

namespace {

std::string name_or_extracted(const std::string& filename, const std::string& url) {
    // A given name only loses its control characters and keeps its slashes; an extracted one is
    // cut down to a single name.
    return filename.empty() ? DownloadTask::_extract_filename(url) : quorlin::without_control_chars(filename);
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here. save_path
// and filename must be declared before filepath, which is built from them, and url_ after
// filename, which still reads `url` before it is moved away.
DownloadTask::DownloadTask(std::string url, std::string save_path_arg, std::string filename_arg, int chunk_size_arg)
    : save_path(std::move(save_path_arg)),
      chunk_size(chunk_size_arg > 0 ? chunk_size_arg : 8192),
      filename(name_or_extracted(filename_arg, url)),
      filepath((std::filesystem::path(save_path) / filename).string()),
      url_(std::move(url)) {}

DownloadTask::~DownloadTask() = default;

std::string DownloadTask::_extract_filename(const std::string& url) {
    std::string name = quorlin::last_path_segment(url);
    // Decoding comes before the cut below, because an encoded slash becomes a real one only here:
    // "a%2Fb.bin" turns into "a/b.bin" and ends as "b.bin".
    name = quorlin::percent_decode_utf8(name);
    // The name must stay one name inside the download folder.
    const auto cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    if (name == "." || name == "..") name.clear();
    // An escape sequence or a line break in a name would reach the file
    // system and every terminal that lists it.
    name = quorlin::without_control_chars(name);
    // An address that yields no name gets one from the clock, in whole seconds, such as
    // "download_1700000000".
    if (name.empty()) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        name = "download_" + std::to_string(seconds.count());
    }
    return name;
}

std::string DownloadTask::url() const {
    std::lock_guard lock(text_mutex_);
    return url_;
}

void DownloadTask::set_url(const std::string& url) {
    std::lock_guard lock(text_mutex_);
    url_ = url;
}

std::string DownloadTask::error_message() const {
    std::lock_guard lock(text_mutex_);
    return error_message_;
}

void DownloadTask::set_error_message(const std::string& message) {
    std::lock_guard lock(text_mutex_);
    error_message_ = message;
}

std::string DownloadTask::original_url() const {
    std::lock_guard lock(text_mutex_);
    return original_url_;
}

void DownloadTask::set_original_url(const std::string& url) {
    std::lock_guard lock(text_mutex_);
    original_url_ = url;
}

std::string DownloadTask::expected_sha256() const {
    std::lock_guard lock(text_mutex_);
    // A required digest wins over the expected one whichever was set last; set_expected_sha256
    // leaves it untouched.
    return required_sha256_.empty() ? expected_sha256_ : required_sha256_;
}

void DownloadTask::set_expected_sha256(const std::string& hex) {
    std::lock_guard lock(text_mutex_);
    expected_sha256_ = hex;
}

std::string DownloadTask::required_sha256() const {
    std::lock_guard lock(text_mutex_);
    return required_sha256_;
}

void DownloadTask::set_required_sha256(const std::string& hex) {
    std::lock_guard lock(text_mutex_);
    required_sha256_ = hex;
}

std::string DownloadTask::actual_sha256() const {
    std::lock_guard lock(text_mutex_);
    return actual_sha256_;
}

void DownloadTask::set_actual_sha256(const std::string& hex) {
    std::lock_guard lock(text_mutex_);
    actual_sha256_ = hex;
}

DownloadOutcome DownloadTask::outcome() const {
    std::lock_guard lock(text_mutex_);
    return outcome_;
}

bool DownloadTask::has_outcome() const {
    std::lock_guard lock(text_mutex_);
    return has_outcome_;
}

// The outcome and its flag change under one lock, so a reader who sees has_outcome() true finds
// the outcome already stored.
void DownloadTask::set_outcome(DownloadOutcome outcome) {
    std::lock_guard lock(text_mutex_);
    outcome_ = std::move(outcome);
    has_outcome_ = true;
}

void DownloadTask::clear_outcome() {
    std::lock_guard lock(text_mutex_);
    // A default outcome reads as failed, so has_outcome_ is what tells "none yet" from a real
    // failure.
    outcome_ = DownloadOutcome{};
    has_outcome_ = false;
}

Validator DownloadTask::validator() const {
    std::lock_guard lock(text_mutex_);
    return validator_;
}

void DownloadTask::set_validator(const Validator& validator) {
    std::lock_guard lock(text_mutex_);
    validator_ = validator;
}

std::optional<FileIdentity> DownloadTask::own_final() const {
    std::lock_guard lock(text_mutex_);
    return own_final_;
}

void DownloadTask::set_own_final(const std::optional<FileIdentity>& identity) {
    std::lock_guard lock(text_mutex_);
    own_final_ = identity;
}

std::string DownloadTask::recorded_sha256() const {
    std::lock_guard lock(text_mutex_);
    return recorded_sha256_;
}

void DownloadTask::set_recorded_sha256(const std::string& hex) {
    std::lock_guard lock(text_mutex_);
    recorded_sha256_ = hex;
}

std::optional<FileFingerprint> DownloadTask::written_fingerprint() const {
    std::lock_guard lock(text_mutex_);
    return written_fingerprint_;
}

void DownloadTask::set_written_fingerprint(const std::optional<FileFingerprint>& fingerprint) {
    std::lock_guard lock(text_mutex_);
    written_fingerprint_ = fingerprint;
}

std::string DownloadTask::set_aside_path() const {
    std::lock_guard lock(text_mutex_);
    return set_aside_path_;
}

void DownloadTask::set_set_aside_path(const std::string& path) {
    std::lock_guard lock(text_mutex_);
    set_aside_path_ = path;
}

// Guards both directions, pause and resume. An adopted file qualifies only once something was
// appended to it. With no identity recorded the answer is yes; with one, the file now at
// write_path() must be that same file, so a deleted or replaced one is left alone.
bool DownloadTask::may_mark_read_only() const {
    if (!may_resume() || (is_adopted() && !has_appended())) return false;
    const auto known = part_file();
    if (!known) return true;
    const auto now = identity_at(write_path());
    return now && now->is_same_file(*known);
}

std::optional<FileIdentity> DownloadTask::part_file() const {
    std::lock_guard lock(text_mutex_);
    return part_file_;
}

void DownloadTask::set_part_file(const std::optional<FileIdentity>& identity) {
    std::lock_guard lock(text_mutex_);
    part_file_ = identity;
}

void DownloadTask::stop() {
    {
        // The flag is atomic, yet it must change under the lock: set between a waiter's check and
        // its sleep, it would be missed, and rest() would sleep its full time.
        std::lock_guard lock(wake_mutex_);
        stop_event_ = true;
    }
    wake_.notify_all();
}

void DownloadTask::pause() {
    {
        std::lock_guard lock(wake_mutex_);
        paused_ = true;
    }
    wake_.notify_all();
    if (may_mark_read_only()) set_file_readonly(write_path());
}

void DownloadTask::resume() {
    {
        std::lock_guard lock(wake_mutex_);
        paused_ = false;
    }
    if (may_mark_read_only()) set_file_writable(write_path());
}

bool DownloadTask::is_stopped() const { return stop_event_; }

bool DownloadTask::is_paused() const { return paused_; }

// True when the whole time passed, false when a stop or pause cut it short or was already set. A
// rest of 5 s with a stop after 1 s returns false after about 1 s. The predicate also absorbs
// spurious wake-ups.
bool DownloadTask::rest(std::chrono::milliseconds time) {
    std::unique_lock lock(wake_mutex_);
    return !wake_.wait_for(lock, time, [this] { return stop_event_.load() || paused_.load(); });
}

std::string mismatch_path(const std::string& filepath) { return filepath + ".sha256-mismatch"; }

std::string size_mismatch_path(const std::string& filepath) { return filepath + ".size-mismatch"; }

std::string digest_log_line(const DownloadTask& task) {
    switch (task.digest_check.load()) {
        case DigestCheck::passed: return "校验通过: " + task.filename;
        case DigestCheck::failed: {
            std::string line = "校验失败: " + task.filename + " (期望 " + task.expected_sha256() + ", 实际 " +
                               task.actual_sha256() + ")";
            // The path is read once, so the test and the text use the same value even if another
            // thread sets it meanwhile.
            if (const std::string aside = task.set_aside_path(); !aside.empty()) line += "，文件已移到 " + aside;
            return line;
        }
        case DigestCheck::no_expected: return "SHA-256: " + task.filename + " " + task.actual_sha256();
        case DigestCheck::not_done: break;
    }
    // An empty line means there is no digest result to log.
    return "";
}
