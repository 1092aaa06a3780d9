#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config_manager/config_manager.h"

// Which files at a download's target path are the program's own. Only such a
// file may be resumed, marked read-only or deleted; anything else under the
// name is the user's. Both front ends decide here, from the stored records.

// True when a record says the program left an unfinished download of
// `filename` in `folder`: an unfinished record for them, or a history record
// for them whose download has not ended ("downloading", "paused": a process
// killed mid-download leaves only that) or that ended short ("error",
// "stopped") from the same `address`. History records written before they
// kept the folder match the name in any folder.
bool is_own_partial_file(const std::vector<UnfinishedRecord>& unfinished, const std::vector<HistoryRecord>& history,
                         const std::string& folder, const std::string& filename, const std::string& address);
bool is_own_partial_file(const ConfigManager& config, const std::string& folder, const std::string& filename,
                         const std::string& address);

// The folder as records keep it: absolute, so that a front end started in
// another working folder reads the same place.
std::string record_folder(const std::string& folder);

// Whether two folder texts name the same folder ("a/b", "a/b/", an absolute
// form, a link to it).
bool is_same_folder(const std::string& a, const std::string& b);

// "name (1).ext", "name (2).ext", ...: the first with no file in `folder`
// and not `taken` (by a download that has not written its file yet).
std::string free_file_name(const std::string& folder, const std::string& filename,
                           const std::function<bool(const std::string&)>& taken = {});
