#include "session/model_download.h"

#include <filesystem>

#include "downloader/download_outcome.h"
#include "downloader/model_listing_request.h"

ModelListing fetch_model_listing(const QuorlinDownloader& engine, const TransferOptions& options,
                                 const ModelRef& model, const std::function<bool()>& keep_going) {
    const std::string text = fetch_model_listing_text(engine, options, model, keep_going);
    try {
        return parse_model_listing(text);
    } catch (const ListingError& e) {
        throw DownloadError(DownloadFailure::http_other, e.what());
    }
}

DownloadManager::Request planned_request(const ModelPlan& plan, const PlannedFile& file) {
    DownloadManager::Request request{file.address, plan.folder, file.key, file.listed.sha256, false, file.listed.size};
    // The plan found the program's own file of this model, from another
    // revision: replacing it is what bringing the copy up to date means.
    request.replaces_own_copy = file.decision.step == PlanStep::replace;
    return request;
}

DownloadManager::Added add_planned_file(DownloadManager& manager, const ModelPlan& plan, const PlannedFile& file,
                                        const DownloadManager::Ask& ask) {
    return manager.add(planned_request(plan, file), ask, false);
}

DownloadGroup model_group(const ModelPlan& plan) {
    DownloadGroup group;
    group.title = plan.model.org + "/" + plan.model.model;
    group.folder = plan.folder;
    group.key = (std::filesystem::path(plan.folder) / plan.model.org / plan.model.model).lexically_normal().string();
    return group;
}

GroupMember model_member(const PlannedFile& file, const DownloadTask& task) {
    return {task.filename, file.address, file.listed.size, file.listed.sha256};
}
