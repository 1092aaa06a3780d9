#include "downloader/transfer/transfer_run.h"

#include "common/console.h"
#include "downloader/file_marks.h"
#include "downloader/transfer/sha256.h"
#include "downloader/transfer/stream_check.h"

TransferRun::TransferRun(DownloadTask& task_arg, ProgressCallback progress, StatusCallback status, EventCallback events,
                         CheckpointCallback checkpoint)
    : task(task_arg),
      progress_(std::move(progress)),
      status_(std::move(status)),
      events_(std::move(events)),
      checkpoint_(std::move(checkpoint)) {}

void TransferRun::status(RunStage stage) {
    if (status_) status_(task, stage);
}

void TransferRun::event_once(EngineEvent kind, const std::string& line) {
    if (said_.insert(kind).second) event(kind, line);
}

void TransferRun::event(EngineEvent kind, const std::string& line) {
    if (events_) {
        events_(task, kind, line);
    } else {
        // Nobody keeps an event log (a benchmark, a test): the line still shows.
        quorlin::print_line(line);
    }
}

void TransferRun::progress() {
    if (progress_) progress_(task);
}

// Created on the first call and stored in the task; later calls return that same object for as
// long as the task keeps it.
Sha256& TransferRun::file_hash() {
    if (!task.file_hash()) task.set_file_hash(std::make_shared<Sha256>());
    return *task.file_hash();
}

StreamCheck& TransferRun::stream_check() {
    if (!task.stream_check()) task.set_stream_check(std::make_shared<StreamCheck>());
    return *task.stream_check();
}

// Going through the accessors creates a missing checksum instead of dereferencing null. Both are
// reset together because they cover the same bytes.
void TransferRun::reset_hashes() {
    file_hash().reset();
    stream_check().reset();
}

void TransferRun::checkpoint(std::int64_t durable, const FileIdentity& part) {
    if (checkpoint_) checkpoint_(task, durable, part);
}

void TransferRun::stopped() { end_as_asked(DownloadEnd::stopped); }

void TransferRun::paused() { end_as_asked(DownloadEnd::paused); }

bool TransferRun::ended_by_user() {
    // Stop is tested first, so a task that is both stopped and paused ends as stopped. After true,
    // end() has already run and reported.
    if (task.is_stopped()) {
        stopped();
        return true;
    }
    if (task.is_paused()) {
        paused();
        return true;
    }
    return false;
}

void TransferRun::end_as_asked(DownloadEnd how) {
    // The mark changes the mode only, never the fingerprint.
    if (task.may_mark_read_only()) set_file_readonly(task.write_path());
    DownloadOutcome outcome;
    outcome.end = how;
    end(outcome);
}

void TransferRun::end(DownloadOutcome outcome) {
    // The outcome is the engine's report; the status a row shows is the
    // owner's to derive from it.
    if (outcome.end == DownloadEnd::failed) task.set_error_message(outcome.reason);
    task.set_outcome(std::move(outcome));
    note_written();
    // The row keeps the figures the run ended with: no speed, no time left.
    task.speed = 0.0;
    task.eta = 0.0;
    status(RunStage::ended);
    progress();
}

void TransferRun::note_written() {
    // A finished file has its name; until then the program's bytes are in
    // the .part file.
    if (task.has_outcome() && task.outcome().is_complete()) {
        task.set_written_fingerprint(read_fingerprint(task.filepath));
        return;
    }
    // Without permission to resume, the fingerprint already in the task stays as it was.
    if (!task.may_resume()) return;
    task.set_written_fingerprint(read_fingerprint(task.write_path()));
}
