#pragma once

#include <functional>

#include "downloader/http/transfer_options.h"
#include "session/download_groups.h"
#include "session/download_manager.h"
#include "session/model_plan.h"

class QuorlinDownloader;

// A whole model through the download owner: the listing fetched and read,
// then one ordinary download per planned file, each into
// "{folder}/{org}/{model}/{path}" whatever the model_folders setting says.

// Throws DownloadError with the user's reason, in Chinese, when the listing
// cannot be fetched or used.
ModelListing fetch_model_listing(const QuorlinDownloader& engine, const TransferOptions& options,
                                 const ModelRef& model, const std::function<bool()>& keep_going = {});

// Adds the file as a download of its address at the listing's commit, checked
// against the listed SHA-256 where there is one. The owner decides on what
// stands at the path as for any download; the program's own file of another
// revision is replaced without a question (the new file takes its place only
// once complete and checked), anything else that needs the user's word goes
// to `ask`. Not for up-to-date files: there is nothing to add.
DownloadManager::Added add_planned_file(DownloadManager& manager, const ModelPlan& plan, const PlannedFile& file,
                                        const DownloadManager::Ask& ask);

// What one model is as a group of the owner's (`DownloadManager::group`): the
// model's own folder below the plan's is its key, "org/model" its title; no
// members yet.
DownloadGroup model_group(const ModelPlan& plan);
// The file `add_planned_file` added, as a member of its model's group: under
// the name the download took (another one when the user said 重命名), with
// the listing's address, size and SHA-256.
GroupMember model_member(const PlannedFile& file, const DownloadTask& task);
// The request for the file, as `add_planned_file` adds it (also to be held
// until its turn, DownloadManager::add_later).
DownloadManager::Request planned_request(const ModelPlan& plan, const PlannedFile& file);
