#include "downloader/transfer/file_digest.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>

#include "common/file_identity.h"
#include "common/unique_fd.h"
#include "downloader/transfer/sha256.h"
#include "downloader/transfer/stream_check.h"

namespace {

// Hashing this much takes about 10 ms: a smaller prefix gets no "校验中",
// which would only flicker in the row and add a line to the event log.
constexpr std::int64_t kQuietPrefix = 16 * 1024 * 1024;

}  // namespace

bool hash_file_prefix(TransferRun& run, std::int64_t size) {
    DownloadTask& task = run.task;
    Sha256& hash = run.file_hash();
    StreamCheck& check = run.stream_check();
    if (size == 0) run.reset_hashes();
    if (hash.size() == size && check.size() == size) return true;
    if (size >= kQuietPrefix) run.status(RunStage::hashing);

    // Reading a large prefix takes seconds: a stop or a pause ends it.
    const std::string path = task.write_path();
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) throw std::filesystem::filesystem_error("读取文件失败", path, std::error_code(errno, std::generic_category()));
    Sha256 prefix;
    StreamCheck prefix_check;
    const bool whole = read_file_pieces(
        file.get(), size,
        [&](const char* data, size_t n) {
            prefix.update(data, n);
            prefix_check.update(data, n);
        },
        [&] { return !task.is_stopped() && !task.is_paused(); }, path);
    if (whole) {
        hash = prefix;
        check = prefix_check;
        return true;
    }
    run.ended_by_user();
    return false;
}

bool read_back_matches(TransferRun& run, const std::string& path, std::int64_t size) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return false;
    const auto identity = identity_of_fd(file.get());
    if (!identity || identity->size != size) return false;
    StreamCheck disk;
    try {
        // Pieces that stay in the CPU's cache between the copy out of the
        // page cache and the checksum: a quarter less CPU than 4 MiB ones.
        read_file_pieces(
            file.get(), size, [&](const char* data, size_t n) { disk.update(data, n); }, {}, path, 256 * 1024);
    } catch (const std::exception&) {
        return false;
    }
    const StreamCheck& sent = run.stream_check();
    return sent.size() == size && disk.value() == sent.value();
}

DigestCheck settle_file_digest(TransferRun& run) {
    DownloadTask& task = run.task;
    Sha256& hash = run.file_hash();
    if (hash.size() != task.downloaded_size) {
        // Only if bytes were counted that never reached the disk and the
        // transfer still ended complete; the file itself is what counts.
        run.reset_hashes();
        hash_file_prefix(run, task.downloaded_size);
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
