#pragma once

#include <functional>
#include <set>
#include <string>

#include "downloader/download_task.h"

class Sha256;
class StreamCheck;
struct FileIdentity;

// One `download` call on its task: what the run reports and how it ends when
// the user stopped or paused it. The owner starts a task's next run only
// after the last one returned, so a run has the task and its file to itself.
class TransferRun {
public:
    TransferRun(DownloadTask& task, ProgressCallback progress, StatusCallback status, EventCallback events = {},
                CheckpointCallback checkpoint = {});
    TransferRun(const TransferRun&) = delete;
    TransferRun& operator=(const TransferRun&) = delete;

    void status(RunStage stage);
    // A line for the event log.
    void event(EngineEvent kind, const std::string& line);
    // The same, said once in the run however often it happens (each
    // attempt of a server that cuts every answer, say).
    void event_once(EngineEvent kind, const std::string& line);
    void progress();
    // The file closed: the task ends stopped, "已停止", with the read-only
    // mark, the same on every path.
    void stopped();
    // The same for a pause, which ends the run as well: status "paused",
    // outcome paused.
    void paused();
    // Every end of a run goes through here: the task's state follows the
    // outcome, the fingerprint of the file as left is noted, and the end
    // is reported.
    void end(DownloadOutcome outcome);
    // Ends the run as the user asked, when they asked: true when it did.
    bool ended_by_user();
    // The file flushed or closed: the task's fingerprint of the file as the
    // engine leaves it. Only a file that is the task's own is read; a
    // stranger's file keeps no fingerprint of ours.
    void note_written();

    // The running SHA-256 of the task's file, kept with the task between
    // runs so a resume in the same process need not read the prefix again.
    Sha256& file_hash();
    // The fast checksum of the same bytes, read back before the file takes
    // its name.
    StreamCheck& stream_check();
    // Both start again from nothing (the file starts over).
    void reset_hashes();
    // The file's first `durable` bytes are on the disk, as `part` holds them.
    void checkpoint(std::int64_t durable, const FileIdentity& part);

    DownloadTask& task;

private:
    // Stop and pause end a run the same way, with their own outcome.
    void end_as_asked(DownloadEnd end);

    ProgressCallback progress_;
    StatusCallback status_;
    EventCallback events_;
    CheckpointCallback checkpoint_;
    std::set<EngineEvent> said_;
};
