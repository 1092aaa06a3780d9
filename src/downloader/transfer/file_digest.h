#pragma once

#include <cstdint>

#include "downloader/download_task.h"
#include "downloader/transfer/transfer_run.h"

// Makes the task's running SHA-256 cover the file's first `size` bytes. When
// it does not already (a resume after a restart, or the file changed since),
// they are read from disk, with "校验中" sent first when there are enough of
// them to take a noticeable time (seconds for a large file). A stop or a
// pause meanwhile ends the run as one at a chunk would, and gives false.
bool hash_file_prefix(TransferRun& run, std::int64_t size);

// Whether the file at `path` holds exactly the `size` bytes the run meant to
// write (its StreamCheck), read back from the disk (the page cache, mostly).
bool read_back_matches(TransferRun& run, const std::string& path, std::int64_t size);

// Once the file is complete on disk: sets the task's
// actual_sha256 and digest_check and gives the latter.
DigestCheck settle_file_digest(TransferRun& run);
