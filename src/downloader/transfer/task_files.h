#pragma once

#include <optional>
#include <string>

#include "common/beneath.h"
#include "common/file_identity.h"
#include "common/unique_fd.h"

class DownloadTask;

// A task's two files, "{name}.part" and "{name}", reached from its download
// folder one plain name at a time: a symlink below the folder (a sub-folder
// or the file itself) is refused, never followed, so nothing planted in the
// folder can send a download's bytes elsewhere. Refusals are thrown as
// DownloadError(unsafe_path) with the reason for the user.

// The folder the task's file lies in, created when `create`.
quorlin::PlaceBeneath task_place(const DownloadTask& task, bool create);
// The .part file opened with `flags` (O_NOFOLLOW implied).
UniqueFd open_part_file(const DownloadTask& task, int flags, mode_t mode = 0666);
// What stands at the .part name and at the final name now; nullopt when
// nothing regular does (or the way there is refused).
std::optional<FileIdentity> part_identity(const DownloadTask& task);
std::optional<FileIdentity> final_identity(const DownloadTask& task);
// Gives the .part file its final name; with `replace` false nothing standing
// there is replaced (EEXIST). The folder is made durable after. 0 or errno.
int rename_part_to_final(const DownloadTask& task, bool replace);
// Removes the .part file; false when there was none.
bool remove_part_file(const DownloadTask& task);
