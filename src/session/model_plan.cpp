#include "session/model_plan.h"

#include <filesystem>
#include <optional>

#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "session/file_ledger.h"
#include "downloader/http/stated_digest.h"
#include "downloader/transfer/sha256.h"
#include "session/model_folder.h"

namespace fs = std::filesystem;

// Starts from decide_target's action and refines it with the listing. The refresh case goes from
// cheap to costly evidence: size, then a recorded digest, then the address's commit, and hashing
// only when those leave the matter open.
PlanDecision plan_step(const PlanFacts& facts) {
    const TargetDecision target = decide_target(facts.target);
    PlanDecision decision;
    decision.owner = target.owner;
    const bool has_digest = !facts.listed_sha256.empty();
    switch (target.action) {
        case TargetAction::start: decision.step = PlanStep::fetch; break;
        case TargetAction::resume:
            // Bytes of another revision are never joined to this one's.
            decision.step = facts.record_of_other_revision ? PlanStep::replace : PlanStep::resume;
            break;
        case TargetAction::refresh:
            // Differing sizes prove differing content, so no digest is needed to choose replace.
            if (facts.size_on_disk != facts.listed_size) {
                decision.step = PlanStep::replace;
            } else if (has_digest && !facts.recorded_sha256.empty()) {
                decision.step = facts.recorded_sha256 == facts.listed_sha256 ? PlanStep::up_to_date : PlanStep::replace;
            } else if (!facts.record_of_other_revision) {
                // What a commit holds never changes: the file the program
                // wrote from this very address is still the listed one.
                decision.step = PlanStep::up_to_date;
            } else if (has_digest) {
                decision.step = PlanStep::hash_first;
                decision.if_digest_differs = PlanStep::replace;
            } else {
                // Another revision's file, and nothing but its size to
                // compare: only small files come without a digest.
                decision.step = PlanStep::replace;
            }
            break;
        case TargetAction::ask:
            decision.step = PlanStep::ask;
            // A copy the user brought (from another machine, say) that is
            // byte for byte the listed file need not be fetched again.
            if (target.owner == Owner::user && facts.target.file && has_digest &&
                facts.size_on_disk == facts.listed_size) {
                decision.step = PlanStep::hash_first;
                decision.if_digest_differs = PlanStep::ask;
                decision.adopts = true;
            }
            break;
    }
    return decision;
}

namespace {

std::optional<std::string> model_key(const std::string& address, const std::string& hub_host,
                                     const std::string& mirror) {
    try {
        return model_file_path(address, hub_host, mirror);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

}  // namespace

ModelPlan plan_model(const ConfigManager& config, const FileLedger& ledger, const ModelRef& model,
                     const ModelListing& listing, const FilePatterns& patterns, const std::string& folder_in,
                     const std::string& hub_host) {
    ModelPlan plan;
    plan.model = model;
    plan.commit = listing.commit;
    plan.folder = record_folder(folder_in);
    plan.listed_count = listing.files.size();
    const std::string mirror = config.get_mirror_url();
    const std::string prefix = model.folder.empty() ? "" : model.folder + "/";

    for (const ListedFile& listed : listing.files) {
        if (!prefix.empty() && listed.path.rfind(prefix, 0) != 0) continue;
        if (!patterns.selects(listed.path)) continue;
        PlannedFile file;
        file.listed = listed;
        file.key = model.org + "/" + model.model + "/" + listed.path;
        file.address = model_file_address(hub_host, model, listing.commit, listed.path);
        file.target = (fs::path(plan.folder) / file.key).lexically_normal().string();

        PlanFacts facts;
        facts.listed_size = listed.size;
        facts.listed_sha256 = listed.sha256;
        facts.target = gather_target_facts(ledger, file.target, file.address);
        if (facts.target.file) facts.size_on_disk = facts.target.file->size;
        file.on_disk = facts.size_on_disk;
        if (facts.target.part) file.on_disk = facts.target.part->size;

        // A row of this model's file at another commit is the program's
        // record of the same file: the model moved on, the file did not
        // become the user's.
        if (auto& row = facts.target.row) {
            const auto this_file = model_key(file.address, hub_host, mirror);
            if (row->address != file.address && this_file && model_key(row->address, hub_host, mirror) == this_file) {
                facts.record_of_other_revision = true;
                row->address = file.address;
            }
            if (row->state == LedgerState::complete) {
                facts.recorded_sha256 = row->sha256_actual.empty() ? quorlin::sha256_from_etag(row->etag)
                                                                    : row->sha256_actual;
            }
        }
        file.decision = plan_step(facts);
        plan.files.push_back(std::move(file));
    }
    return plan;
}

std::string settle_by_digest(PlannedFile& file, const std::function<bool()>& keep_going) {
    if (file.decision.step != PlanStep::hash_first) return "";
    bool equal = false;
    try {
        Sha256 hash;
        // An interrupted read makes the left side false, so the digest of a partly read file is
        // never compared.
        equal = hash.update_from_file(file.target, -1, keep_going) && hash.hex() == file.listed.sha256;
    } catch (const std::exception&) {
        // A file that cannot be read counts as differing, which leads to replace or ask and never
        // to up_to_date.
        equal = false;
    }
    if (!equal) {
        file.decision.step = file.decision.if_digest_differs;
        return "";
    }
    file.decision.step = PlanStep::up_to_date;
    if (!file.decision.adopts) return "";
    return "已有文件与模型文件列表的大小和 SHA-256 相同，视为已是最新: " + file.target;
}

std::int64_t still_to_come(const PlannedFile& file, bool resumes) {
    if (file.decision.step == PlanStep::up_to_date) return 0;
    // Capped at the listed size so the result cannot go negative: of 1000 listed bytes, 400 on
    // disk leave 600, and 1200 on disk leave 0.
    const std::int64_t have = resumes ? std::min(file.on_disk, file.listed.size) : 0;
    return file.listed.size - have;
}

std::string plan_step_text(const PlannedFile& file) {
    switch (file.decision.step) {
        case PlanStep::fetch:
        case PlanStep::resume:
        case PlanStep::replace: return "下载";
        case PlanStep::up_to_date: return "已是最新";
        case PlanStep::hash_first: return "待校验";
        case PlanStep::ask: return "已有同名文件，" + owner_text(file.decision.owner);
    }
    return "下载";
}
