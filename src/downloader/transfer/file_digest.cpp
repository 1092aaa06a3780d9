#include "downloader/transfer/file_digest.h"

#include "downloader/transfer/sha256.h"

namespace {

// Hashing this much takes about 10 ms: a smaller prefix gets no "校验中",
// which would only flicker in the row and add a line to the event log.
constexpr std::int64_t kQuietPrefix = 16 * 1024 * 1024;

}  // namespace

PrefixHashEnd hash_file_prefix(TransferRun& run, std::int64_t size) {
    DownloadTask& task = run.task;
    bool covered = false;
    if (!run.act([&] {
            Sha256& hash = run.file_hash_unlocked();
            if (size == 0) hash.reset();
            covered = hash.size() == size;
            if (!covered && size >= kQuietPrefix) run.status_unlocked(RunStage::hashing);
        })) {
        return PrefixHashEnd::superseded;
    }
    if (covered) return PrefixHashEnd::ready;

    // Read outside the claim: a pause or a newer run must not wait for this.
    Sha256 prefix;
    const bool finished =
        prefix.update_from_file(task.write_path(), size, [&] { return !task.is_stopped() && run.is_current(); });
    bool current = false;
    if (finished) {
        current = run.act([&] { run.file_hash_unlocked() = prefix; });
    } else if (task.is_stopped()) {
        current = run.act([&] {
            run.stopped_unlocked();
        });
        if (current) return PrefixHashEnd::stopped;
    }
    return current ? PrefixHashEnd::ready : PrefixHashEnd::superseded;
}

DigestCheck settle_file_digest(TransferRun& run) {
    DownloadTask& task = run.task;
    Sha256& hash = run.file_hash_unlocked();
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
