// quorlin-dl's whole models: the models a run names, their listings and
// plans, and --dry-run. The files then become jobs as any address's do
// (download_runner.cpp).
#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "cli/cli_options.h"
#include "cli/download_runner.h"
#include "session/ledger_import.h"
#include "cli/event_log.h"
#include "cli/exit_status.h"
#include "cli/progress_printer.h"
#include "common/display_format.h"
#include "config_manager/config_manager.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "session/model_download.h"
#include "session/path_limits.h"
#include "common/text.h"

namespace fs = std::filesystem;

// Sorts what the run names into models and plain file addresses, then holds the options against
// that split. Returns 0 to go on, or exit_status::usage once the message is printed. It appends to
// both vectors, so callers pass them in empty.
int DownloadRunner::_split_models(const CliOptions& options, std::vector<ModelRef>& models,
                                  std::vector<std::string>& files) {
    for (const std::string& address : options.addresses) {
        // An address that model_page does not recognise, on the hub host or on the configured
        // mirror, is no error here: it stays a plain file address.
        if (auto model = model_page(address, HUB_HOST, config_.get_mirror_url())) {
            models.push_back(*model);
        } else {
            files.push_back(address);
        }
    }
    for (const std::string& text : options.models) models.push_back(model_short_form(text));
    auto usage = [this](const std::string& message) {
        printer_.error("quorlin-dl: " + message);
        return exit_status::usage;
    };
    // Without a model, the options that only models understand are refused rather than silently
    // ignored. Returning here also skips the checks below, so -o and --checksum stay usable for
    // plain files.
    if (models.empty()) {
        if (!options.include.empty() || !options.exclude.empty() || !options.revision.empty() || options.dry_run)
            return usage("--include、--exclude、--revision 和 --dry-run 只用于模型（-m 组织/模型，或模型页面的地址）");
        return 0;
    }
    if (!options.out_name.empty()) return usage("-o/--out 不能用于模型（模型的文件保存到 下载目录/组织/模型/文件路径）");
    if (!options.checksum.empty()) return usage("--checksum 不能用于模型（模型的文件按文件列表中的 SHA-256 校验）");
    // input_file is tested separately because `files` holds only what came from options.addresses.
    if (options.dry_run && (!files.empty() || !options.input_file.empty()))
        return usage("--dry-run 只用于模型，不能同时给出文件地址或 -i");
    // A model without a revision takes the one from --revision. One whose address already names
    // "v1" passes with --revision v1 and is refused with v2, so neither choice silently wins.
    for (ModelRef& model : models) {
        if (options.revision.empty()) continue;
        if (model.revision.empty()) {
            model.revision = options.revision;
        } else if (model.revision != options.revision) {
            return usage(model.org + "/" + model.model + " 的地址已指定版本 " + model.revision + "，与 --revision " +
                         options.revision + " 不同");
        }
    }
    return 0;
}

int DownloadRunner::_plan_models(const CliOptions& options, const std::string& folder, const FileLedger& ledger,
                                 const std::vector<ModelRef>& models, std::vector<ModelPlan>& plans) {
    const auto keep_going = [this] {
        std::lock_guard lock(mutex_);
        return interrupt_signal_ == 0;
    };
    const FilePatterns patterns{options.include, options.exclude};
    for (const ModelRef& model : models) {
        const std::string shown = model.shown();
        printer_.note("获取模型文件列表: " + shown);
        ModelListing listing;
        try {
            listing = fetch_model_listing(engine_, transfer_, model, keep_going);
        } catch (const DownloadError& e) {
            if (!keep_going()) {
                std::lock_guard lock(mutex_);
                return interrupted_status(interrupt_signal_);
            }
            _log("获取模型文件列表失败: " + shown + ": " + e.what() + (e.detail.empty() ? "" : " (" + e.detail + ")"));
            printer_.error("quorlin-dl: 无法获取模型 " + shown + " 的文件列表: " + e.what() + token_hint(e.failure));
            return failed_file_status(e.failure);
        }
        for (const RefusedFile& refused : listing.refused) {
            const std::string line = shown + " 的文件 " + refused.path + " 不会下载: " + refused.reason;
            _log(line);
            printer_.error("quorlin-dl: " + line);
            ++refused_files_;
            if (json_) {
                FileReport file;
                file.address = model.org + "/" + model.model + "/" + refused.path;
                file.outcome = outcome_word(DownloadEnd::failed);
                file.reason = refused.reason;
                file.exit_class = exit_status::generic;
                printer_.record(end_record(file));
            }
        }
        ModelPlan plan = plan_model(config_, ledger, model, listing, patterns, folder, HUB_HOST);
        if (plan.files.empty()) {
            printer_.error("quorlin-dl: 模型 " + shown + " 中没有符合条件的文件（文件列表中共 " +
                           std::to_string(plan.listed_count) + " 个文件）");
            return exit_status::usage;
        }
        printer_.note("模型 " + shown + " 版本 " + plan.commit + ": 选中 " + std::to_string(plan.files.size()) +
                      " 个文件（共 " + std::to_string(plan.listed_count) + " 个）");
        for (PlannedFile& file : plan.files) {
            if (file.decision.step != PlanStep::hash_first) continue;
            printer_.note("校验已有文件: " + file.target);
            if (const std::string line = settle_by_digest(file, keep_going); !line.empty()) {
                _log(line);
                printer_.note(line);
            }
        }
        if (!keep_going()) {
            std::lock_guard lock(mutex_);
            return interrupted_status(interrupt_signal_);
        }
        plans.push_back(std::move(plan));
    }
    return 0;
}

namespace {

FileReport planned_report(const PlannedFile& file) {
    FileReport report;
    report.path = file.target;
    report.address = file.address;
    report.size = file.listed.size;
    report.sha256 = file.listed.sha256;
    return report;
}

}  // namespace

int DownloadRunner::_dry_run(const CliOptions& options) {
    std::vector<ModelRef> models;
    std::vector<std::string> files;
    if (const int code = _split_models(options, models, files); code != 0) return code;
    const std::string folder = _download_folder(options.folder);
    if (folder.empty()) return exit_status::file_io;
    // What the program wrote is judged from its ledger, as a real run would,
    // and nothing on disk changes: no folder, no ledger, no record.
    const auto ledger = look_at_ledger(config_, folder);
    std::vector<ModelPlan> plans;
    if (const int code = _plan_models(options, folder, *ledger, models, plans); code != 0) return code;
    size_t fetched = 0, current = 0, standing = 0, unholdable = 0;
    std::int64_t to_come = 0;
    std::vector<std::array<std::string, 3>> rows{{"文件", "大小", "结果"}};
    // A model named twice, or with a folder of it: each file once, as the
    // run would fetch it.
    std::unordered_set<std::string> listed;
    for (const ModelPlan& plan : plans) {
        for (const PlannedFile& file : plan.files) {
            if (!listed.insert(file.address).second) continue;
            std::string word = plan_step_text(file);
            bool fetches = file.decision.step != PlanStep::up_to_date && file.decision.step != PlanStep::ask;
            // What the owner will refuse to add, said as it will say it.
            if (const std::string reason = unholdable_path_reason(file.target); !reason.empty()) {
                rows.push_back({quorlin::shortened(file.key, 60), quorlin::format_size(file.listed.size), "失败: " + reason});
                ++unholdable;
                if (json_) {
                    FileReport planned = planned_report(file);
                    planned.reason = reason;
                    printer_.record(plan_record(planned, "fails"));
                }
                continue;
            }
            if (file.decision.step == PlanStep::ask) {
                // The answer quorlin-dl's options give in advance.
                if (options.overwrite || options.continue_existing) {
                    word = "下载";
                    fetches = true;
                } else {
                    word += "，不会改动它（可加 --overwrite 替换）";
                    ++standing;
                }
            }
            if (file.decision.step == PlanStep::up_to_date) ++current;
            if (fetches) {
                ++fetched;
                to_come += still_to_come(file, file.decision.step == PlanStep::resume || options.continue_existing);
            }
            rows.push_back({file.key, quorlin::format_size(file.listed.size), word});
            if (json_) {
                const PlanStep step = file.decision.step;
                printer_.record(plan_record(planned_report(file), step == PlanStep::up_to_date ? "up_to_date"
                                                                  : fetches                      ? "download"
                                                                                                 : "left_alone"));
            }
        }
    }
    // A path the system cannot hold is that file's failure, as the run will
    // say; the status is decided where every other one is.
    std::vector<FileEnd> ends;
    if (unholdable > 0) ends.push_back({false, DownloadFailure::name_too_long});
    const int status = exit_status_of({ends, refused_files_ > 0, 0});
    if (json_) {
        RunReport run;
        run.files = rows.size() - 1;
        run.completed = current;
        run.unusable = refused_files_;
        run.exit_status = status;
        run_end_told_ = true;
        printer_.record(run_end_record(run));
        return status;
    }
    _print_rows(rows);
    std::string total = "共 " + std::to_string(rows.size() - 1) + " 个文件: 下载 " + std::to_string(fetched) + " 个 (" +
                        quorlin::format_size(to_come) + ")，已是最新 " + std::to_string(current) + " 个";
    if (standing > 0) total += "，已有同名文件 " + std::to_string(standing) + " 个";
    if (unholdable > 0) total += "，无法保存 " + std::to_string(unholdable) + " 个";
    if (refused_files_ > 0) total += "，" + std::to_string(refused_files_) + " 个文件被拒绝";
    printer_.result(total);
    return status;
}
