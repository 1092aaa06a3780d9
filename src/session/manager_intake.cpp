// The owner's intake: a download added (what stands at its path decided, the user asked when it must be), queued, or retried.
#include "session/download_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <variant>

#include "common/thread_priority.h"
#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"
#include "downloader/failure_reason.h"
#include "downloader/quorlin_downloader.h"
#include "downloader/transfer/writer_lock.h"
#include "session/connection_tests.h"
#include "session/download_book.h"
#include "session/download_state.h"
#include "session/ledger_import.h"
#include "downloader/http/stated_digest.h"
#include "downloader/transfer/task_files.h"
#include "session/manager_parts.h"
#include "session/model_folder.h"
#include "session/strand.h"
#include "session/path_limits.h"
#include "common/safe_text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace manager_parts;

DownloadManager::Added DownloadManager::add(const Request& request, const Ask& ask, bool model_folders) {
    using Kind = Refusal::Kind;
    auto refuse = [](Kind kind, std::string message, DownloadFailure failure = DownloadFailure::other) {
        return Added{nullptr, Refusal{kind, failure, std::move(message)}};
    };
    // The address is read once; the key, the task and the hint below all
    // come from that one reading.
    DownloadAddress address;
    try {
        address = read_download_address(request.address, engine_.address_rules());
    } catch (const std::invalid_argument& e) {
        return refuse(Kind::bad_input, e.what(), DownloadFailure::bad_address);
    }
    // The task is made first: it checks the name and makes the folder,
    // before anything at the path is looked at.
    auto create = [&](const std::string& folder, const std::string& key) -> std::variant<std::shared_ptr<DownloadTask>, Added> {
        try {
            return engine_.create_task(address, folder, key);
        } catch (const std::invalid_argument& e) {
            return refuse(Kind::bad_input, e.what(), DownloadFailure::bad_address);
        } catch (const std::exception& e) {
            const DownloadOutcome outcome = failed_outcome(e);
            if (!outcome.detail.empty()) log("创建下载任务失败: " + outcome.detail, Listener::Line::detail);
            return refuse(Kind::failed, outcome.reason, outcome.failure);
        }
    };
    std::string key;
    std::string folder;
    try {
        key = download_file_key(address, request.name, model_folders);
        folder = record_folder(request.folder.empty() ? config_.get_download_path() : request.folder);
    } catch (const std::invalid_argument& e) {
        return refuse(Kind::bad_input, e.what(), DownloadFailure::bad_address);
    } catch (const std::exception& e) {
        const DownloadError failure = folder_failure(e);
        return refuse(Kind::failed, failure.what(), failure.failure);
    }
    // Two transfers must never write one file.
    auto busy_with = [&](const std::string& path) { return busy_task(path); };
    std::string path = (fs::path(folder) / key).lexically_normal().string();
    // Refused before any folder of it is made: the other files of a model go
    // on without it.
    if (const std::string reason = unholdable_path_reason(path); !reason.empty())
        return refuse(Kind::failed, reason, DownloadFailure::name_too_long);
    if (const auto other = busy_with(path)) {
        std::string text = "文件 " + key + " 的下载任务仍在进行中，请先停止或移除该任务";
        // config.json of two models: the usual way into this in a batch.
        // Two files of one model under one out= name are not settled so.
        const Entry* other_entry = entry_of(*other);
        const std::string mine = address.model_key ? model_folder_of(*address.model_key) : std::string();
        const std::string theirs = other_entry && other_entry->address.model_key
                                       ? model_folder_of(*other_entry->address.model_key)
                                       : std::string();
        if (!model_folders && !mine.empty() && !theirs.empty() && mine != theirs)
            text += "（不同模型的同名文件可在设置中勾选“按模型分文件夹”分开保存）";
        return refuse(Kind::busy, text, DownloadFailure::file_busy);
    }

    // The folders the download needs that are not there yet are made for
    // it: if nothing ever lands in them, they go again at the end.
    const std::vector<std::string> missing = missing_folders(fs::path(path).parent_path());
    auto made = create(folder, key);
    note_made(missing);
    if (auto* refused = std::get_if<Added>(&made)) return *refused;
    std::shared_ptr<DownloadTask> task = std::get<std::shared_ptr<DownloadTask>>(made);
    key = task->filename;
    path = task->filepath;
    // A task that became no download (refused, or given another name) is
    // not the engine's to keep either.
    struct ForgetUnlessKept {
        QuorlinDownloader& engine;
        std::vector<std::shared_ptr<DownloadTask>> made;
        std::shared_ptr<DownloadTask> kept;
        ~ForgetUnlessKept() {
            for (const auto& task : made)
                if (task != kept) engine.forget_task(*task);
        }
    } made_tasks{engine_, {task}, nullptr};

    // What stands there, and what the ledger says of it.
    const TargetFacts facts = gather_target_facts(*ledger_, path, address.typed);
    TargetDecision decision = decide_target(facts);
    bool may_resume = false;
    bool replacing = false;
    if (request.fetch_anew && decision.action == TargetAction::refresh) {
        // Its validator would call it current: the bytes on disk say otherwise.
        decision = {TargetAction::start, Owner::program};
        replacing = true;
    }

    bool adopted = false;
    switch (decision.action) {
        case TargetAction::start: break;
        case TargetAction::resume:
            // Another process writing it right now (quorlin-dl continuing
            // the window's download) has it: said now, not by a run that fails.
            if (!decision.in_place) {
                if (const auto busy = other_writer_of(path + ".part")) return refuse(Kind::busy, busy->what(), busy->failure);
            }
            // A partial file an earlier version left under the final name
            // moves to the .part name once; from then on the name means whole.
            if (decision.in_place) {
                if (const std::string failure = move_to_part(path); !failure.empty())
                    return refuse(Kind::failed, failure, DownloadFailure::file_io);
                log("已把未完成的文件改名为 " + fs::path(path).filename().string() + ".part 以继续下载");
            }
            may_resume = true;
            break;
        case TargetAction::refresh: break;
        case TargetAction::ask: {
            const std::string asked = decision.about_part ? path + ".part" : path;
            // A file another process is writing right now is nobody's to
            // decide on yet: say so instead of asking.
            if (const auto busy = other_writer_of(asked)) return refuse(Kind::busy, busy->what(), busy->failure);
            const std::string free_name = free_file_name(folder, key, [&](const std::string& name) {
                return busy_with((fs::path(folder) / name).string()) != nullptr;
            });
            Question question;
            question.path = asked;
            question.free_name = free_name;
            question.owner = decision.owner;
            question.text = "下载文件夹中已有同名文件，" + owner_text(decision.owner) + ":\n" + asked;
            const bool own_copy = decision.owner == Owner::other_address || decision.owner == Owner::program;
            const Answer answer = request.replaces_own_copy && own_copy ? Answer::overwrite
                                  : ask                                 ? ask(question)
                                                                        : Answer::refuse;
            switch (answer) {
                case Answer::overwrite: replacing = true; break;
                case Answer::rename: {
                    auto renamed = create(folder, free_name);
                    if (auto* refused = std::get_if<Added>(&renamed)) return *refused;
                    task = std::get<std::shared_ptr<DownloadTask>>(renamed);
                    made_tasks.made.push_back(task);
                    key = task->filename;
                    path = task->filepath;
                    break;
                }
                case Answer::carry_on:
                    // Only a plain file is continued: appending through a
                    // symlink would write wherever it points.
                    if (decision.about_part ? !facts.part : !facts.file) {
                        return refuse(Kind::failed, "无法继续: " + asked + " 不是普通文件（可能是符号链接），没有改动它",
                                      DownloadFailure::unsafe_path);
                    }
                    if (!decision.about_part) {
                        if (facts.part_exists)
                            return refuse(Kind::failed, "无法继续: 已有 " + path + ".part，没有改动它",
                                          DownloadFailure::name_clash);
                        if (const std::string failure = move_to_part(path); !failure.empty())
                            return refuse(Kind::failed, failure, DownloadFailure::file_io);
                    }
                    may_resume = true;
                    adopted = true;
                    break;
                case Answer::cancel: return refuse(Kind::declined, "");
                case Answer::refuse: {
                    Added refused = refuse(Kind::clash,
                                           "已有同名文件 " + asked + "，" + owner_text(decision.owner) + "，没有改动它",
                                           DownloadFailure::name_clash);
                    refused.refusal->owner = decision.owner;
                    return refused;
                }
            }
            break;
        }
    }

    task->set_original_url(address.typed);
    task->set_may_resume(may_resume);
    task->set_adopted(adopted);
    // The user's file under the name stays as it is until the new one is
    // complete and checked; a bad or cut-short download never costs it.
    if (replacing) task->set_may_replace(true);
    if (!adopted && (decision.action == TargetAction::resume || decision.action == TargetAction::refresh))
        take_row(*task, facts.row, decision);
    if (adopted) task->downloaded_size = size_on_disk(task->write_path());
    if (!request.sha256.empty()) task->set_required_sha256(request.sha256);
    task->set_required_size(request.size);

    auto entry = std::make_unique<Entry>();
    entry->task = task;
    entry->request = request;
    entry->request.address = address.typed;
    entry->request.name = key;
    entry->address = address;
    entry->model_folders = model_folders;
    const char* verb = decision.action == TargetAction::refresh ? "检查更新: "
                       : may_resume && !replacing                         ? "继续下载: "
                                                                          : "开始下载: ";
    return strand_->call([&]() -> Added {
        // Looked at again where the list changes: another add of the same
        // file may have come in between.
        if (busy_with(path)) {
            return refuse(Kind::busy, "文件 " + key + " 的下载任务仍在进行中，请先停止或移除该任务",
                          DownloadFailure::file_busy);
        }
        {
            std::lock_guard lock(mutex_);
            // An ended download of the same file makes way.
            std::erase_if(entries_, [&](const auto& e) { return e->task->filepath == task->filepath; });
            entries_.push_back(std::move(entry));
        }
        log(verb + task->filename);
        if (address.dropped_credentials)
            log("地址中的用户名和密码已去掉，没有发送，也不会保存或写入日志: " + address.typed, Listener::Line::warning);
        made_tasks.kept = task;
        return Added{task, std::nullopt};
    });
}

void DownloadManager::start(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    strand_->call([&] { enqueue(tasks); });
}

std::vector<std::pair<size_t, DownloadManager::Refusal>> DownloadManager::add_later(std::vector<Request>&& files,
                                                                                    Ask ask, bool model_folders) {
    std::vector<std::pair<size_t, Refusal>> refused;
    strand_->call([&] {
        std::shared_ptr<HeldBatch> batch;
        std::optional<std::string> download_folder;  // the setting's, read once for the list
        for (size_t i = 0; i < files.size(); ++i) {
            Request& file = files[i];
            try {
                // Read once here; the file is added with the address as read.
                const DownloadAddress address = read_download_address(file.address, engine_.address_rules());
                if (file.folder.empty() && !download_folder) download_folder = config_.download_path_setting();
                // Where the file lands is said without making the folder.
                std::string folder = record_folder(file.folder.empty() ? *download_folder : file.folder);
                const std::string path =
                    (fs::path(folder) / checked_file_name(download_file_key(address, file.name, model_folders))).string();
                if (const std::string reason = unholdable_path_reason(path); !reason.empty()) {
                    refused.emplace_back(i, Refusal{Refusal::Kind::failed, DownloadFailure::name_too_long, reason});
                    continue;
                }
                if (address.dropped_credentials)
                    log("地址中的用户名和密码已去掉，没有发送，也不会保存或写入日志: " + address.typed, Listener::Line::warning);
                file.address = address.typed;
                // The files of one folder share it, and the answer.
                if (!batch || batch->folder != folder)
                    batch = std::make_shared<HeldBatch>(
                        HeldBatch{std::move(folder), ask, model_folders, files.size() >= kHeldHistoryBatch});
                std::string().swap(file.folder);
            } catch (const std::invalid_argument& e) {
                refused.emplace_back(i, Refusal{Refusal::Kind::bad_input, DownloadFailure::bad_address, e.what()});
                continue;
            }
            later_.push_back({std::move(file), batch});
        }
        feed_later();
    });
    return refused;
}

void DownloadManager::feed_later() {
    // One waiting beside each slot: a run that ends finds the next one
    // ready, and the rest stay a few hundred bytes each.
    while (alive_ && !later_held_ && !later_.empty() &&
           queue_->waiting_count() < static_cast<size_t>(queue_->limit())) {
        HeldFile file = std::move(later_.front());
        later_.pop_front();
        file.request.folder = file.batch->folder;
        const Added added = add(file.request, file.batch->ask, file.batch->model_folders);
        if (added.task) {
            {
                std::lock_guard lock(mutex_);
                for (auto& entry : entries_) {
                    if (entry->task != added.task) continue;
                    entry->forget_at_end = true;
                    entry->brief_history = file.batch->brief_history;
                }
            }
            ++held_alive_;
            enqueue({added.task});
        } else if (added.refusal && listener_.refused) {
            std::string path;
            try {
                path = target_path(file.request, file.batch->model_folders);
            } catch (const std::invalid_argument&) {
                // Checked when it was held: it reads the same now.
            }
            listener_.refused(path, *added.refusal);
        }
    }
}

void DownloadManager::forget_if_held(const std::shared_ptr<DownloadTask>& task) {
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->task == task; });
        if (it == entries_.end() || !(*it)->forget_at_end) return;
        entries_.erase(it);
    }
    --held_alive_;
    engine_.forget_task(*task);
}

void DownloadManager::note_made(const std::vector<std::string>& folders) {
    std::lock_guard lock(mutex_);
    for (const std::string& folder : folders) {
        if (exists_at(folder)) made_folders_.insert(folder);
    }
}

void DownloadManager::remove_folders_left_empty() {
    std::set<std::string> made;
    {
        std::lock_guard lock(mutex_);
        made.swap(made_folders_);
    }
    // A folder sorts before the folders inside it: backwards, they go first.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

void DownloadManager::enqueue(const std::vector<std::shared_ptr<DownloadTask>>& tasks) {
    // Shown as waiting until its turn; one that starts at once is launched
    // before anyone looks.
    for (const auto& task : tasks) apply_state(*task, {StateEvent::queued});
    queue_->add(tasks);
}

void DownloadManager::take_row(DownloadTask& task, const std::optional<LedgerRow>& row, const TargetDecision& decision) {
    if (decision.action == TargetAction::refresh) {
        // Asked with what identified the server's file when the program
        // wrote it: an unchanged one is up to date without a byte fetched.
        task.set_refresh(true);
        task.set_own_final(final_identity(task));
    } else {
        task.set_resume_limit(decision.cut_to);
        // The earlier run was to replace the file at the final name (the
        // user said so, or it was the program's older copy): it still may,
        // as long as that very file stands there.
        if (row && row->replaces) {
            const auto now = final_identity(task);
            if (now && *now == *row->replaces) task.set_own_final(row->replaces);
        }
    }
    if (!row) return;
    if (decision.in_place) {
        // Moved to the .part name just now: from here on the ledger knows
        // the file by its identity, as if this version had written it.
        LedgerRow moved = *row;
        moved.identity = part_identity(task);
        moved.checkpoint = moved.identity ? moved.identity->size : 0;
        moved.legacy = false;
        strand_->call([&] { write_ledger([&] { ledger_->put(moved); }); });
    }
    task.set_expected_sha256(row->sha256_expected);
    task.set_validator({row->etag, row->last_modified});
    std::string recorded = row->sha256_actual;
    if (recorded.empty() && row->state == LedgerState::complete) recorded = quorlin::sha256_from_etag(row->etag);
    task.set_recorded_sha256(recorded);
    if (decision.action == TargetAction::refresh) {
        task.total_size = row->total_size;
        task.downloaded_size = row->total_size;
        return;
    }
    const std::int64_t on_disk = resume_point(task);
    if (row->total_size >= on_disk) task.total_size = row->total_size;
    task.downloaded_size = on_disk;
}

DownloadManager::Added DownloadManager::retry(const std::shared_ptr<DownloadTask>& task, const Ask& ask) {
    // A failure because something stood at the path asks again, as a new
    // download would; so does one whose .part file was deleted or replaced
    // under it: what stands there now is not the program's to resume or
    // empty. The question is the caller's to ask, off the strand.
    struct AskAgain {
        Request request;
        bool model_folders = false;
    };
    std::variant<Added, AskAgain> first = strand_->call([&]() -> std::variant<Added, AskAgain> {
        Entry* entry = entry_of(*task);
        if (!entry) return Added{nullptr, Refusal{Refusal::Kind::failed, DownloadFailure::other, "任务已不存在"}};
        const DownloadOutcome outcome = task->has_outcome() ? task->outcome() : DownloadOutcome{};
        if (task->status == TaskStatus::error &&
            (outcome.failure == DownloadFailure::name_clash || outcome.failure == DownloadFailure::file_replaced)) {
            AskAgain again{entry->request, entry->model_folders};
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [&](const auto& e) { return e->task == task; });
            return again;
        }
        return retry_here(task, *entry);
    });
    if (auto* added = std::get_if<Added>(&first)) return *added;
    const AskAgain again = std::get<AskAgain>(first);
    Added added = add(again.request, ask, again.model_folders);
    strand_->call([&] {
        if (added.task) {
            // Saved under another name (重命名): still the same file of its
            // model, which now knows it by that name.
            if (added.task->filepath != task->filepath) {
                bool renamed = false;
                {
                    std::lock_guard lock(groups_mutex_);
                    if (const DownloadGroup* group = groups_.group_of(task->filepath)) {
                        const std::string name = fs::path(added.task->filepath).lexically_relative(group->folder).string();
                        renamed = groups_.rename(task->filepath, name);
                    }
                }
                if (renamed) save_groups();
            }
            log("重试下载: " + added.task->filename);
            enqueue({added.task});
            return;
        }
        // Nothing replaced it: the failed download stays as it was.
        std::lock_guard lock(mutex_);
        auto back = std::make_unique<Entry>();
        back->task = task;
        back->request = again.request;
        back->model_folders = again.model_folders;
        entries_.push_back(std::move(back));
    });
    return added;
}

DownloadManager::Added DownloadManager::retry_here(const std::shared_ptr<DownloadTask>& task, Entry& entry) {
    if (task->status == TaskStatus::error && !task->is_stopped()) {
        // The same task. A run still resting before its next attempt ends
        // at once (as a pause would end it), and the new run starts from
        // the file right after it.
        task->pause();
        task->set_resume_limit(checkpoint_of(*ledger_, task->filepath));
        task->downloaded_size = resume_point(*task);
        log("重试下载: " + task->filename);
        apply_state(*task, {StateEvent::queued});
        queue_->add(task, true);
        return Added{task, std::nullopt};
    }
    // A stopped task keeps its stop flag for good: a fresh task takes its place.
    if (runs_.count(task.get())) {
        return Added{nullptr, Refusal{Refusal::Kind::busy, DownloadFailure::file_busy, "任务正在停止，请稍后再重试"}};
    }
    std::shared_ptr<DownloadTask> fresh;
    try {
        fresh = engine_.create_task(entry.address, task->save_path, task->filename);
    } catch (const std::exception& e) {
        return Added{nullptr, Refusal{Refusal::Kind::failed, failed_outcome(e).failure, failed_outcome(e).reason}};
    }
    fresh->set_original_url(typed_address(*task));
    fresh->set_expected_sha256(task->expected_sha256());
    fresh->set_required_sha256(task->required_sha256());
    fresh->set_required_size(task->required_size());
    fresh->total_size = task->total_size.load();
    fresh->set_may_resume(task->may_resume());
    fresh->set_adopted(task->is_adopted());
    fresh->set_may_replace(task->may_replace());
    fresh->set_refresh(task->is_refresh());
    fresh->set_own_final(task->own_final());
    fresh->set_recorded_sha256(task->recorded_sha256());
    fresh->set_resume_limit(checkpoint_of(*ledger_, task->filepath));
    fresh->downloaded_size = resume_point(*fresh);
    fresh->set_validator(task->validator());
    {
        std::lock_guard lock(mutex_);
        entry.task = fresh;
    }
    log("重试下载: " + fresh->filename);
    apply_state(*fresh, {StateEvent::queued});
    queue_->add(fresh, true);
    return Added{fresh, std::nullopt};
}
