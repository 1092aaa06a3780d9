#include "cli/download_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <stdexcept>
#include <thread>
#include <array>
#include <iostream>
#include <sstream>

#include "cli/cli_options.h"
#include "cli/event_log.h"
#include "cli/exit_status.h"
#include "cli/file_text.h"
#include "cli/progress_printer.h"
#include "common/display_format.h"
#include "common/text.h"
#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "downloader/download_address.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "downloader/transfer/free_space.h"
#include "session/address_list.h"
#include "session/download_book.h"
#include "session/download_queue.h"
#include "session/model_download.h"
#include "session/model_folder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The size a summary row shows: the listing's for a model's file (what it
// is to be, whatever a server sent), else the server's, else for a file
// that is there as it should be its size on disk; "-" when none is known.
// A failed file never shows the size of what happens to stand at its path.
std::string size_shown(std::int64_t server_size, std::optional<std::int64_t> listed_size, const std::string& path,
                       bool ok) {
    if (listed_size) return quorlin::format_size(*listed_size);
    if (server_size > 0) return quorlin::format_size(server_size);
    if (!ok) return "-";
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? "-" : quorlin::format_size(static_cast<std::int64_t>(size));
}

// A listing's path can be thousands of bytes: a line shows its ends.
std::string shown_name(const std::string& name) { return quorlin::shortened(name, 60); }

// A failed run's last line: "1 个文件下载失败，2 个完成，3 行无法使用", the
// parts that are not zero (the completed ones always).
std::string failure_summary(size_t failed, size_t completed, size_t bad_lines, size_t refused_files) {
    std::string text;
    if (failed > 0) text += std::to_string(failed) + " 个文件下载失败，";
    text += std::to_string(completed) + " 个完成";
    if (bad_lines > 0) text += "，" + std::to_string(bad_lines) + " 行无法使用";
    if (refused_files > 0) text += "，" + std::to_string(refused_files) + " 个文件被拒绝";
    return text;
}

}  // namespace

DownloadRunner::DownloadRunner(ConfigManager& config, QuorlinDownloader& engine, EventLog& events,
                               ProgressPrinter& printer, TransferOptions transfer)
    : config_(config), engine_(engine), events_(events), printer_(printer), transfer_(std::move(transfer)) {}

DownloadRunner::~DownloadRunner() = default;

bool DownloadRunner::_read_list(const CliOptions& options, std::vector<Request>& requests) {
    std::string text;
    if (options.input_file == "-") {
        std::ostringstream in;
        in << std::cin.rdbuf();
        text = in.str();
    } else {
        FileText file = read_file_text(options.input_file);
        if (!file.text) {
            printer_.error("quorlin-dl: 无法读取地址列表 " + options.input_file + ": " + file.problem);
            return false;
        }
        text = std::move(*file.text);
    }
    AddressList list = parse_input_list(text, {HUB_HOST, config_.get_mirror_url()});
    std::string().swap(text);
    const std::string shown = options.input_file == "-" ? "标准输入" : options.input_file;
    for (const ListProblem& problem : list.problems) {
        printer_.error("quorlin-dl: " + shown + " " + problems_text({problem}));
        if (json_) {
            FileReport line;
            line.address = problem.text;
            line.outcome = outcome_word(DownloadEnd::failed);
            line.reason = problem.reason;
            line.exit_class = exit_status::generic;
            line.line = problem.line;
            printer_.record(end_record(line));
        }
    }
    for (const ListProblem& note : list.notes) {
        const std::string line = shown + " " + problems_text({note});
        events_.add(line);
        printer_.note(line);
    }
    bad_lines_ = list.problems.size();
    requests.reserve(requests.size() + list.entries.size());
    for (ListEntry& entry : list.entries) {
        requests.push_back({std::move(entry.address), std::move(entry.dir), std::move(entry.out),
                            std::move(entry.sha256), false, entry.line});
    }
    return true;
}

int DownloadRunner::_create_jobs(const CliOptions& options) {
    DownloadManager::Listener listener;
    listener.status = [this](const std::shared_ptr<DownloadTask>& task, const std::string& text, bool) {
        // An end is said once, when its file ends: a failure on standard
        // error, a file saved with its one line. A file shows from its first
        // stage on; waiting, it is counted in the overall line.
        if (task->has_outcome()) return;
        {
            std::lock_guard lock(mutex_);
            if (Job* job = _job_of(*task); job && !job->finished) {
                job->task = task;
                job->started = true;
            }
        }
        if (json_) _report_start(*task);
        printer_.status(task, text);
    };
    listener.refused = [this](const std::string& path, const DownloadManager::Refusal& refusal) {
        std::lock_guard lock(mutex_);
        if (const auto index = job_of_path_.find(jobs_, path)) _refuse_locked(jobs_[*index], refusal);
    };
    listener.log = [this](const std::string& line, DownloadManager::Listener::Line kind) {
        using Line = DownloadManager::Listener::Line;
        _log_event(line, kind);
        if (kind == Line::action || kind == Line::engine) printer_.note(line);
        if (kind == Line::warning) printer_.error("quorlin-dl: " + line);
    };
    listener.ended = [this](const std::shared_ptr<DownloadTask>& task) { _on_ended(task); };
    // First: the model plans read its ledger.
    manager_ = std::make_unique<DownloadManager>(config_, engine_, std::move(listener),
                                                  options.jobs.value_or(config_.get_max_active_downloads()));

    std::vector<ModelRef> models;
    std::vector<std::string> file_addresses;
    if (const int code = _split_models(options, models, file_addresses); code != 0) return code;
    std::vector<ModelPlan> plans;
    if (!models.empty()) {
        const std::string folder = _download_folder(options.folder);
        if (folder.empty()) return exit_status::file_io;
        if (const int code = _plan_models(options, folder, manager_->ledger(), models, plans); code != 0) return code;
    }
    has_models_ = !plans.empty();

    std::vector<Request> requests;
    std::set<std::string> typed;  // in the form addresses are recorded in
    for (const std::string& address : file_addresses) {
        // Typed twice (with and without https://, say): one download, as
        // a list's repeat is.
        if (!typed.insert(normal_address(address)).second) {
            printer_.note("地址 " + normal_address(address) + " 给出了两次，只下载一次");
            continue;
        }
        requests.push_back({address, "", options.out_name, options.checksum});
    }
    if (!options.input_file.empty() && !_read_list(options, requests)) return exit_status::usage;
    requests.insert(requests.end(), anew_.begin(), anew_.end());
    if (requests.empty() && plans.empty()) {
        printer_.error("quorlin-dl: 列表中没有可下载的地址");
        return exit_status::usage;
    }

    std::map<std::string, std::string> folders;  // as given -> absolute, as records keep it
    auto folder_for = [&](const std::string& given) -> std::string {
        auto it = folders.find(given);
        if (it != folders.end()) return it->second;
        std::string folder = _download_folder(given.empty() ? options.folder : given);
        if (folder.empty()) return {};
        return folders[given] = record_folder(folder);
    };

    // --model-folders turns them on for this run only.
    const bool model_folders = options.model_folders || config_.get_model_folders();
    size_t planned = 0;
    for (const ModelPlan& plan : plans) planned += plan.files.size();
    // Reserved: the index of jobs by path looks at each job's own path.
    jobs_.reserve(requests.size() + planned);
    job_of_path_.reserve(requests.size() + planned);

    // Two addresses for one file would have two transfers write one file:
    // every file is a job with a path of its own before anything starts.
    const AddressRules rules = engine_.address_rules();
    auto is_model_file = [&](const std::string& address) {
        try {
            return read_download_address(address, rules).model_key.has_value();
        } catch (const std::invalid_argument&) {
            return false;
        }
    };
    // A file is a job of its own; or a model's file that an earlier one is
    // already (the same model named twice, or with a folder of it) and is
    // left out; or it would land on another file and ends the run.
    enum class Claim { taken, again, clash };
    auto claim = [&](Job job) {
        jobs_.push_back(std::move(job));
        const Job& added = jobs_.back();
        const size_t first_index = job_of_path_.insert(jobs_, jobs_.size() - 1);
        if (first_index == jobs_.size() - 1) return Claim::taken;
        const Job& first = jobs_[first_index];
        if (first_index >= requests.size() && added.address == first.address) {
            jobs_.pop_back();
            return Claim::again;
        }
        // A list's jobs keep no address of their own unless --json reports it.
        auto address_of = [&](size_t index, const Job& job) {
            return !job.address.empty() || index >= requests.size() ? job.address
                                                                    : normal_address(requests[index].address);
        };
        const std::string first_address = address_of(first_index, first);
        const std::string added_address = address_of(jobs_.size() - 1, added);
        auto where = [](int at) { return at > 0 ? "（第 " + std::to_string(at) + " 行）" : std::string(); };
        // Which option keeps both, for the usual ways into this: config.json
        // of two models, or of a model and its sub-folder.
        std::vector<std::string> ways;
        if (!model_folders && is_model_file(first_address) && is_model_file(added_address))
            ways.push_back("加 --model-folders 按 组织/模型/文件路径 分开保存");
        ways.push_back(options.input_file.empty() ? "分两次下载并用 -o 为其中一个另取文件名"
                                                  : "在列表中用 out= 为其中一个另取文件名");
        std::string hint;
        for (const std::string& way : ways) hint += (hint.empty() ? "" : "，或") + way;
        printer_.error("quorlin-dl: 两个地址会保存为同一个文件 " + added.name() + ": " + first_address + where(first.line) +
                       " 和 " + added_address + where(added.line) + "（" + hint + "）");
        return Claim::clash;
    };
    std::vector<std::string> folder_of_request;  // absolute, of each request
    folder_of_request.reserve(requests.size());
    for (const Request& request : requests) {
        const std::string folder = folder_for(request.folder);
        if (folder.empty()) return exit_status::file_io;
        Job job;
        std::string key;
        try {
            key = manager_->file_key({request.address, "", request.name, ""}, model_folders);
        } catch (const std::invalid_argument& e) {
            printer_.error(std::string("quorlin-dl: ") + e.what());
            return exit_status::usage;
        }
        job.path = (fs::path(folder) / key).string();
        job.name_at = static_cast<std::uint32_t>(job.path.size() - key.size());
        // As it is recorded: never a password in a line.
        if (json_) job.address = normal_address(request.address);
        job.line = request.line;
        if (claim(std::move(job)) != Claim::taken) return exit_status::usage;
        folder_of_request.push_back(folder);
    }
    // A model's files: what is up to date is not asked for at all, the rest
    // is added as any file is.
    std::map<std::string, std::int64_t> to_come;  // per download folder
    std::vector<bool> planned_again;  // of each planned file in turn: an earlier one's download
    planned_again.reserve(planned);
    size_t again = 0;
    for (const ModelPlan& plan : plans) {
        for (const PlannedFile& file : plan.files) {
            Job job;
            job.address = file.address;
            job.listed_size = file.listed.size;
            job.sha256 = file.listed.sha256;
            job.path = file.target;
            job.name_at = static_cast<std::uint32_t>(file.target.size() - file.key.size());
            const bool current = file.decision.step == PlanStep::up_to_date;
            if (current) {
                job.end.ok = job.ok = job.finished = job.up_to_date = true;
                job.how = DownloadEnd::up_to_date;
            }
            const Claim claimed = claim(std::move(job));
            if (claimed == Claim::clash) return exit_status::usage;
            planned_again.push_back(claimed == Claim::again);
            if (claimed == Claim::again) {
                ++again;
                continue;
            }
            if (!current) {
                const bool resumes = file.decision.step == PlanStep::resume ||
                                     (file.decision.step == PlanStep::ask && options.continue_existing);
                to_come[plan.folder] += still_to_come(file, resumes);
            }
        }
    }
    if (again > 0) printer_.note(std::to_string(again) + " 个模型文件给出了两次，只下载一次");
    // Before anything starts: a model that cannot fit fails whole rather than
    // after hours, with its first files taking the room of the last.
    for (const auto& [folder, bytes] : to_come) {
        // The folder itself may come only with the first file.
        fs::path existing = folder;
        std::error_code ignored;
        while (!fs::exists(existing, ignored) && existing.has_parent_path() && existing.parent_path() != existing)
            existing = existing.parent_path();
        const auto available = free_space_at(existing.string());
        if (!available) continue;
        if (const std::string shortfall = space_shortfall(bytes, *available); !shortfall.empty()) {
            printer_.error("quorlin-dl: " + shortfall + "（" + folder + "）");
            events_.add("模型文件未下载: " + shortfall + "（" + folder + "）");
            return exit_status::file_io;
        }
    }

    // A long list's event log says per file only what went wrong, and sums
    // up the rest every so many.
    long_run_ = jobs_.size() > kLongRun;
    std::int64_t listed = 0;
    for (const Job& job : jobs_) {
        if (listed >= 0) listed = job.listed_size ? listed + *job.listed_size : -1;
        if (!job.finished) continue;
        ++finished_jobs_;
        if (!long_run_) events_.add(job.name() + ": 已是最新");
        printer_.note("已是最新 " + job.path);
        if (json_) _report_end(job);
    }
    // The rerun of a finished model of thousands: one line, not one a file.
    if (long_run_ && finished_jobs_ > 0) {
        events_.add(std::to_string(finished_jobs_) + " 个文件已是最新（共 " + std::to_string(jobs_.size()) +
                    " 个文件）");
    }
    bytes_total_ = listed;
    for (const Job& job : jobs_)
        if (job.finished) _count_end(job);
    if (jobs_.size() > 1) {
        printer_.set_overall([this] {
            return ProgressPrinter::Overall{jobs_.size(), files_ended_.load(), bytes_ended_.load(), bytes_total_.load()};
        });
    }

    // What stands at a target is the manager's to judge; the options are the
    // user's answer given in advance.
    const bool overwrite = options.overwrite, carry_on = options.continue_existing;
    const DownloadManager::Ask rule = [overwrite, carry_on](const DownloadManager::Question&) {
        if (overwrite) return DownloadManager::Answer::overwrite;
        if (carry_on) return DownloadManager::Answer::carry_on;
        return DownloadManager::Answer::refuse;
    };
    // The owner holds them in order, a few thousand at a time, and adds each
    // as its turn comes; from here on its thread reports.
    constexpr size_t kChunk = 4096;
    std::vector<DownloadManager::Request> later;
    std::vector<size_t> job_of_later;
    auto hand_over = [&](bool held_model_folders) {
        const auto refused = manager_->add_later(std::move(later), rule, held_model_folders);
        for (const auto& [index, refusal] : refused) {
            std::lock_guard lock(mutex_);
            _refuse_locked(jobs_[job_of_later[index]], refusal);
        }
        later.clear();
        job_of_later.clear();
    };
    size_t job_index = 0;
    for (size_t i = 0; i < requests.size(); ++i, ++job_index) {
        Request& request = requests[i];
        later.push_back({std::move(request.address), folder_of_request[i], jobs_[job_index].name(),
                         std::move(request.sha256), request.fetch_anew});
        job_of_later.push_back(job_index);
        if (later.size() == kChunk) hand_over(model_folders);
    }
    if (!later.empty()) hand_over(model_folders);
    std::vector<Request>().swap(requests);
    size_t planned_at = 0;
    for (const ModelPlan& plan : plans) {
        for (const PlannedFile& file : plan.files) {
            if (planned_again[planned_at++]) continue;
            const size_t index = job_index++;
            if (file.decision.step == PlanStep::up_to_date) continue;
            later.push_back(planned_request(plan, file));
            job_of_later.push_back(index);
            // A model's files go to {org}/{model}/{path} whatever the setting.
            if (later.size() == kChunk) hand_over(false);
        }
    }
    if (!later.empty()) hand_over(false);
    return 0;
}

void DownloadRunner::_log_event(const std::string& line, DownloadManager::Listener::Line kind) {
    using Line = DownloadManager::Listener::Line;
    if (long_run_) {
        // Each file's routine lines (started, its stages, its digest) are
        // what the summary lines count; the first of the others are kept.
        if (kind == Line::status || kind == Line::detail) return;
        if (kind != Line::warning && other_lines_.fetch_add(1) >= kLongRun) return;
    }
    events_.add(line);
}

void DownloadRunner::_log(const std::string& line) {
    if (!dry_run_) events_.add(line);
}

void DownloadRunner::_sum_up_locked() {
    if (!long_run_) return;
    ++ended_since_sum_;
    const bool last = finished_jobs_ == jobs_.size();
    if (ended_since_sum_ < kSumUpEvery && !last) return;
    ended_since_sum_ = 0;
    const size_t failed = files_failed_;
    events_.add("已结束 " + std::to_string(finished_jobs_) + "/" + std::to_string(jobs_.size()) + " 个文件: 完成 " +
                std::to_string(finished_jobs_ - failed) + " 个，失败 " + std::to_string(failed) + " 个");
}

void DownloadRunner::_refuse_locked(Job& job, const DownloadManager::Refusal& refusal) {
    using Kind = DownloadManager::Refusal::Kind;
    if (job.finished) return;
    // A file this run must not touch, or one the system cannot hold (a path
    // too long, a file where a folder must be): that file fails, the others
    // go on.
    job.failure = refusal.message;
    if (refusal.kind == Kind::clash) job.failure += "。要在下载完成并校验后替换它请加 --overwrite";
    // Continuing joins the new bytes to what is there: offered only for a
    // file nobody can vouch for either way, never for another address's
    // file or one changed since the program wrote it.
    if (refusal.kind == Kind::clash && (refusal.owner == Owner::user || refusal.owner == Owner::unverified))
        job.failure += "；若它是之前中断的下载，可加 --continue 接着下载（原有的开头部分不会被校验，除非给出 SHA-256）";
    job.end = {false, refusal.failure};
    job.how = DownloadEnd::failed;
    printer_.error(shown_name(job.name()) + ": 下载失败: " + job.failure);
    job.finished = true;
    ++finished_jobs_;
    _count_end(job);
    events_.add(job.name() + ": 错误: " + job.failure);
    _sum_up_locked();
    if (json_) _report_end(job);
    changed_.notify_all();
}

std::string DownloadRunner::_download_folder(const std::string& given) const {
    // Folders as records keep them: the window reads records from wherever
    // it was started, so never a relative one.
    const std::string chosen = given.empty() ? config_.download_path_setting() : given;
    std::error_code error;
    const std::string folder = chosen.empty() ? "" : fs::absolute(chosen, error).lexically_normal().string();
    std::string problem = folder.empty() ? "没有选定下载文件夹" : folder_write_problem(folder);
    if (!problem.empty()) {
        printer_.error("无法创建下载文件夹，" + problem);
        return "";
    }
    return folder;
}

DownloadRunner::Job* DownloadRunner::_job_of(const DownloadTask& task) {
    const auto index = job_of_path_.find(jobs_, task.filepath);
    return index ? &jobs_[*index] : nullptr;
}

void DownloadRunner::PathIndex::reserve(size_t files) {
    size_t size = 16;
    while (size < 2 * files) size *= 2;
    slots_.assign(size, 0);
}

size_t DownloadRunner::PathIndex::insert(const std::vector<Job>& jobs, size_t index) {
    const std::string& path = jobs[index].path;
    const size_t mask = slots_.size() - 1;
    for (size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
        if (slots_[at] == 0) {
            slots_[at] = static_cast<std::uint32_t>(index + 1);
            return index;
        }
        if (jobs[slots_[at] - 1].path == path) return slots_[at] - 1;
    }
}

std::optional<size_t> DownloadRunner::PathIndex::find(const std::vector<Job>& jobs, std::string_view path) const {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    for (size_t at = std::hash<std::string_view>{}(path) & mask; slots_[at] != 0; at = (at + 1) & mask) {
        if (jobs[slots_[at] - 1].path == path) return slots_[at] - 1;
    }
    return std::nullopt;
}

void DownloadRunner::_count_end(const Job& job) {
    std::int64_t size = job.listed_size ? *job.listed_size : -1;
    if (size < 0 && job.total_size > 0) size = job.total_size;
    if (size >= 0) {
        if (job.ok) {
            bytes_ended_ += size;
        } else if (bytes_total_ >= 0) {
            // What will not come leaves the total, so the time left stays true.
            bytes_total_ -= size;
        }
    }
    ++files_ended_;
    if (!job.ok) ++files_failed_;
}

void DownloadRunner::_on_ended(const std::shared_ptr<DownloadTask>& task) {
    printer_.remove(*task);
    const DownloadOutcome outcome = task->outcome();
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        Job* job = _job_of(*task);
        if (!job || job->finished) return;
        // A paused run ends too (Ctrl+C): it is not this file's end.
        if (outcome.end == DownloadEnd::paused) return;
        job->ok = job->end.ok = outcome.is_complete();
        job->up_to_date = outcome.end == DownloadEnd::up_to_date;
        job->how = outcome.end;
        job->started = true;
        // What the summary and the records need of the task; the task
        // itself goes, so a long list keeps only what runs.
        job->total_size = task->total_size;
        if (const std::string actual = task->actual_sha256(); !actual.empty()) job->sha256 = actual;
        job->task.reset();
        if (!job->ok) {
            job->failure = outcome.reason.empty() ? (outcome.end == DownloadEnd::stopped ? "已停止" : "未完成")
                                                  : outcome.reason;
            job->end.failure = outcome.failure;
            job->stopped = outcome.end == DownloadEnd::stopped;
            failure = job->failure;
        }
        job->finished = true;
        ++finished_jobs_;
        _count_end(*job);
        if (long_run_ && !job->ok)
            events_.add(job->name() + ": 错误: " + job->failure + (outcome.detail.empty() ? "" : " (" + outcome.detail + ")"));
        _sum_up_locked();
        if (json_) {
            // A file that failed before its first answer still began.
            if (!job->announced) printer_.record(start_record(_report_of(*job)));
            job->announced = true;
            _report_end(*job);
        }
    }
    if (outcome.end == DownloadEnd::up_to_date) {
        printer_.note("已是最新 " + task->filepath);
    } else if (outcome.end == DownloadEnd::verified) {
        printer_.note("已保存到 " + task->filepath + "（SHA-256 已校验）");
    } else if (outcome.is_complete()) {
        printer_.note("已保存到 " + task->filepath);
    } else {
        printer_.error(task->filename + ": 下载失败: " + failure + token_hint(outcome.failure));
    }
    // The user said to continue a file the program had not written: its
    // beginning (all of it, when it was as long as the server's) is theirs,
    // and only a digest could vouch for it.
    if (outcome.is_complete() && task->is_adopted() && task->digest_check != DigestCheck::passed)
        printer_.note("注意: " + task->filepath + " 的开头部分是原有文件的内容，没有经过校验");
    changed_.notify_all();
}

std::string DownloadRunner::token_hint(DownloadFailure failure) const {
    if (failure != DownloadFailure::auth || has_token_) return "";
    return "（可用环境变量 QUORLIN_TOKEN 或 --token-file 文件 给出访问令牌）";
}

int DownloadRunner::run(const CliOptions& options) {
    json_ = options.json;
    const int status = _run(options);
    if (json_ && !run_end_told_) _report_run_end(status, 0);
    return status;
}

FileReport DownloadRunner::_report_of(const Job& job) const {
    FileReport file;
    file.path = job.path;
    file.address = job.address;
    if (job.listed_size) {
        file.size = *job.listed_size;
    } else if (job.total_size > 0) {
        file.size = job.total_size;
    } else if (job.task && job.task->total_size > 0) {
        file.size = job.task->total_size.load();
    }
    file.sha256 = job.sha256;
    file.outcome = outcome_word(job.finished ? job.how : DownloadEnd::failed);
    file.reason = job.ok ? "" : job.failure;
    file.exit_class = job.ok ? exit_status::success : failed_file_status(job.end.failure);
    return file;
}

void DownloadRunner::_report_start(const DownloadTask& task) {
    FileReport file;
    {
        std::lock_guard lock(mutex_);
        Job* job = _job_of(task);
        if (!job || job->announced) return;
        job->announced = true;
        file = _report_of(*job);
    }
    printer_.record(start_record(file));
}

void DownloadRunner::_report_end(const Job& job) { printer_.record(end_record(_report_of(job))); }

void DownloadRunner::_report_run_end(int status, int signal) {
    RunReport run;
    {
        std::lock_guard lock(mutex_);
        run.files = jobs_.size();
        for (const Job& job : jobs_) {
            if (!job.finished) continue;
            ++(job.ok ? run.completed : run.failed);
        }
    }
    run.unusable = bad_lines_ + refused_files_;
    run.exit_status = status;
    run.signal = signal;
    run_end_told_ = true;
    printer_.record(run_end_record(run));
}

int DownloadRunner::_run(const CliOptions& options) {
    has_token_ = !engine_._access_token().empty();
    overwrite_ = options.overwrite;
    continue_existing_ = options.continue_existing;
    dry_run_ = options.dry_run;
    if (options.dry_run) return _dry_run(options);
    if (options.verify) {
        if (const int code = _verify(options); code >= 0) return code;
    }
    if (const int code = _create_jobs(options); code != 0) return code;

    int signal = 0;
    {
        std::unique_lock lock(mutex_);
        while (finished_jobs_ < jobs_.size() && interrupt_signal_ == 0) {
            changed_.wait_for(lock, ProgressPrinter::kTerminalInterval);
            lock.unlock();
            printer_.tick();
            lock.lock();
        }
        signal = interrupt_signal_;
    }
    if (signal != 0) {
        _pause_all();
        const int status = exit_status_of({{}, false, signal});
        if (json_) _report_run_end(status, signal);
        return status;
    }
    // Every job has finished; the workers end with their reports.
    manager_->wait_workers(std::chrono::seconds(10));
    // A file that failed before its first byte (a 404) leaves no empty
    // folder behind that this run made for it.
    manager_->remove_folders_left_empty();

    printer_.clear();
    RunEnd end;
    size_t failed = 0;
    for (const Job& job : jobs_) {
        end.files.push_back(job.end);
        if (!job.ok) ++failed;
    }
    // -q: the table only when something went wrong.
    end.unused_input = bad_lines_ > 0 || refused_files_ > 0;
    const bool unused = end.unused_input;
    const int status = exit_status_of(end);
    if (json_) return status;
    if ((!options.input_file.empty() || has_models_) && (!options.quiet || failed > 0 || unused)) _print_summary();
    if (failed == 0 && !unused) {
        // -q: nothing at all on standard output when everything succeeded.
        if (!options.quiet) printer_.result("全部完成: " + std::to_string(jobs_.size()) + " 个文件");
        return status;
    }
    const std::string summary = failure_summary(failed, jobs_.size() - failed, bad_lines_, refused_files_);
    if (options.quiet) {
        printer_.error(summary);
    } else {
        printer_.result(summary);
    }
    return status;
}

void DownloadRunner::_print_rows(const std::vector<std::array<std::string, 3>>& rows) const {
    int widths[2] = {0, 0};
    for (const auto& row : rows) {
        for (size_t c = 0; c < 2; ++c) widths[c] = std::max(widths[c], ProgressPrinter::columns(row[c]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < 2; ++c) {
            line += row[c] + std::string(static_cast<size_t>(widths[c] - ProgressPrinter::columns(row[c]) + 2), ' ');
        }
        printer_.result(line + row[2]);
    }
}

void DownloadRunner::_print_summary() const {
    std::vector<std::array<std::string, 3>> rows;
    rows.push_back({"文件", "大小", "结果"});
    for (const Job& job : jobs_) {
        const std::string result = job.ok && job.up_to_date ? "已是最新"
                                   : job.ok                 ? "完成"
                                   : job.stopped            ? "已停止"
                                                            : "失败: " + job.failure;
        rows.push_back({shown_name(job.name()), size_shown(job.total_size, job.listed_size, job.path, job.ok), result});
    }
    _print_rows(rows);
}

void DownloadRunner::interrupt(int signal) {
    {
        std::lock_guard lock(mutex_);
        interrupt_signal_ = signal;
    }
    changed_.notify_all();
}

void DownloadRunner::_pause_all() {
    // As closing the window does: only transfers that are receiving data are
    // paused and recorded; one still connecting or waiting to retry ends with
    // the process, its partial file resumable all the same.
    std::vector<bool> started, finished;
    std::vector<std::shared_ptr<DownloadTask>> running;
    {
        std::lock_guard lock(mutex_);
        for (const Job& job : jobs_) {
            started.push_back(job.started);
            finished.push_back(job.finished);
            running.push_back(job.task);
        }
    }
    manager_->pause_all();
    // A paused run writes out what it holds in order, closes the file and
    // ends; the records then say what each file holds.
    manager_->settle(5s);

    printer_.clear();
    if (json_) return;
    // A long list: the files it was in the middle of, one line each; those
    // that ended or never began, counted.
    const bool long_list = jobs_.size() > kLongRun;
    size_t ended = 0, not_begun = 0;
    for (size_t i = 0; i < jobs_.size(); ++i) {
        const Job& job = jobs_[i];
        std::string state;
        if (!started[i] && !finished[i]) {
            ++not_begun;
            if (long_list) continue;
            state = "未开始";
        } else if (finished[i] || !running[i]) {
            ++ended;
            if (long_list) continue;
            state = job.ok ? "完成" : "下载失败: " + job.failure;
        } else {
            const DownloadTask& task = *running[i];
            const std::int64_t done = size_on_disk(task.write_path());
            const std::int64_t total = task.total_size;
            state = task.status == TaskStatus::paused ? "已暂停，已下载 " : "未完成，已下载 ";
            state += quorlin::format_size(done);
            if (total > 0) {
                char percent[32];
                std::snprintf(percent, sizeof percent, " (%.1f%%)", static_cast<double>(done) * 100.0 / total);
                state += " / " + quorlin::format_size(total) + percent;
            }
        }
        printer_.result(shown_name(job.name()) + ": " + state);
    }
    if (long_list)
        printer_.result("另有 " + std::to_string(ended) + " 个文件已结束，" + std::to_string(not_begun) + " 个文件未开始");
    printer_.result("已中断。再次运行同一命令即可从已下载的部分继续。");
}
