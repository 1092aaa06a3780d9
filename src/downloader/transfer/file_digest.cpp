#include "downloader/transfer/file_digest.h"

#include "downloader/transfer/sha256.h"

namespace {

// Hashing this much takes about 10 ms: a smaller prefix gets no "校验中",
// which would only flicker in the row and add a line to the event log.
constexpr std::int64_t kQuietPrefix = 16 * 1024 * 1024;

}  // namespace

bool hash_file_prefix(TransferRun& run, std::int64_t size) {
    DownloadTask& task = run.task;
    Sha256& hash = run.file_hash();
    if (size == 0) hash.reset();
    if (hash.size() == size) return true;
    if (size >= kQuietPrefix) run.status(RunStage::hashing);

    // Reading a large prefix takes seconds: a stop or a pause ends it.
    Sha256 prefix;
    if (prefix.update_from_file(task.write_path(), size, [&] { return !task.is_stopped() && !task.is_paused(); })) {
        hash = prefix;
        return true;
    }
    run.ended_by_user();
    return false;
}

DigestCheck settle_file_digest(TransferRun& run) {
    DownloadTask& task = run.task;
    Sha256& hash = run.file_hash();
    if (hash.size() != task.downloaded_size) {
        // Only if bytes were counted that never reached the disk and the
        // transfer still ended complete; the file itself is what counts.
        hash.reset();
        hash.update_from_file(task.write_path());
    }
    const std::string actual = hash.hex();
    const std::string expected = task.expected_sha256();
    task.set_actual_sha256(actual);
    const DigestCheck check = expected.empty()      ? DigestCheck::no_expected
                              : expected == actual ? DigestCheck::passed
                                                   : DigestCheck::failed;
    task.digest_check = check;
    return check;
}
