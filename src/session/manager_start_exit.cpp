// The owner's start and exit: downloads restored from the records and the ledger, everything paused and settled as the program closes.
#include "session/download_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace manager_parts;

int DownloadManager::restore() {
    return strand_->call([this] { return restore_here(); });
}

int DownloadManager::restore_here() {
    struct Unfinished {
        std::string path;     // where the file lands, normalised
        std::string address;  // as the user gave it
        std::string folder;
        std::string name;
        bool queued = false;
        bool crashed = false;  // known from the ledger alone
        size_t position = 0;   // in the list's order as the program closed
    };
    std::vector<Unfinished> unfinished;
    std::set<std::string> seen;
    for (const UnfinishedRecord& record : config_.get_unfinished_downloads()) {
        if (record.url.empty() || record.filename.empty()) continue;
        const std::string path = (fs::path(record_folder(record.save_path)) / record.filename).lexically_normal().string();
        if (!seen.insert(path).second) continue;
        unfinished.push_back({path, typed_address(record), record.save_path, record.filename, record.queued});
    }
    const std::vector<DownloadGroup> stored = stored_groups();
    // Downloads a crash left behind (the window or quorlin-dl killed, the
    // machine gone down): no record was written at their end, but the
    // ledger knows their .part files.
    std::vector<LedgerRow> crashed;
    write_ledger([&] {
        for (LedgerRow& row : ledger_->rows_below("/")) {
            if (row.state != LedgerState::writing && row.state != LedgerState::paused) continue;
            if (!exists_at(row.path + ".part") || !seen.insert(row.path).second) continue;
            crashed.push_back(std::move(row));
        }
    });
    // Each under the naming its download began with (its model's, its
    // history record's): brought back under another split of its path, it
    // would stand in the history twice, once 下载中 for good.
    std::map<std::string, Naming> members;
    for (const DownloadGroup& group : stored) {
        for (const GroupMember& member : group.members) members[group.path_of(member)] = {group.folder, member.name};
    }
    for (const LedgerRow& row : crashed) {
        const auto member = members.find(row.path);
        const Naming naming = member != members.end() ? member->second : naming_of(row.path);
        unfinished.push_back({row.path, row.address, naming.folder, naming.name, false, true});
    }
    // A model's files that are not finished come back with it, also one
    // that never began (kept as a waiting record is).
    // A model's file may have no file on disk now (its .part deleted while
    // the program was closed): it comes back paused, to start from zero,
    // rather than leaving its model.
    std::set<std::string> grouped;
    for (const DownloadGroup& group : stored) {
        for (const GroupMember& member : group.members) {
            const std::string path = group.path_of(member);
            grouped.insert(path);
            if (seen.count(path) || is_finished_file(path)) continue;
            seen.insert(path);
            unfinished.push_back({path, member.address, group.folder, member.name, true});
        }
    }
    // In the list's order as the program last closed; what that order does
    // not name follows, as found.
    const std::map<std::string, size_t> order = remembered_order();
    for (Unfinished& record : unfinished) {
        const auto it = order.find(record.path);
        record.position = it == order.end() ? order.size() : it->second;
    }
    std::stable_sort(unfinished.begin(), unfinished.end(),
                     [](const Unfinished& a, const Unfinished& b) { return a.position < b.position; });

    int count = 0;
    std::set<std::string> listed;
    for (const auto& task : tasks()) listed.insert(task->filepath);
    for (const Unfinished& record : unfinished) {
        try {
            const std::string& path = record.path;
            if (listed.count(path)) continue;
            const TargetFacts facts = gather_target_facts(*ledger_, path, record.address);
            const TargetDecision decision = decide_target(facts);
            // A download that was still waiting its turn may have no file yet.
            if (!facts.part_exists && decision.action != TargetAction::resume && !record.queued &&
                !grouped.count(path)) {
                config_.remove_unfinished_download(record_folder(record.folder), record.name);
                continue;
            }
            // Another process is writing it right now (quorlin-dl beside the
            // window): not ours to show as paused.
            if (other_writer_of(path + ".part")) continue;
            const DownloadAddress address = read_download_address(record.address, engine_.address_rules());
            auto task = engine_.create_task(address, record.folder, record.name);
            task->set_original_url(record.address);
            // Only the file the program left is resumed; one put there since
            // is refused when the download starts.
            if (decision.action == TargetAction::resume) {
                if (decision.in_place) {
                    if (const std::string failure = move_to_part(path); !failure.empty()) throw std::runtime_error(failure);
                }
                task->set_may_resume(true);
                take_row(*task, facts.row, decision);
            } else {
                task->set_may_resume(false);
            }
            apply_state(*task, {StateEvent::paused});
            auto entry = std::make_unique<Entry>();
            entry->task = task;
            entry->request = Request{record.address, record.folder, record.name, ""};
            entry->address = address;
            {
                std::lock_guard lock(mutex_);
                entries_.push_back(std::move(entry));
            }
            listed.insert(path);
            // The history and the unfinished list say what the row says, as
            // if the program had closed normally.
            if (record.crashed) record_paused(task, false);
            ++count;
            log("加载未完成任务: " + record.name);
        } catch (const std::exception& e) {
            log("加载未完成任务失败 " + record.name + ": " + e.what());
        }
    }
    if (count > 0) log("成功加载 " + std::to_string(count) + " 个未完成的下载任务");
    // Every one comes back paused, those that were waiting their turn too:
    // nothing starts before the user says so, and 全部继续 then queues them
    // in this order.
    restore_groups(stored);
    return count;
}

size_t DownloadManager::pause_all() {
    return strand_->call([this] { return pause_all_here(); });
}

size_t DownloadManager::pause_all_here() {
    queue_->hold();
    remember_order();
    drop_held_here();
    std::vector<std::shared_ptr<DownloadTask>> running;
    std::vector<std::shared_ptr<DownloadTask>> waiting;
    for (const auto& task : tasks()) {
        if (queue_->is_waiting(*task)) {
            waiting.push_back(task);
        } else if (task->status == TaskStatus::downloading) {
            running.push_back(task);
        }
    }
    if (!running.empty()) log("正在暂停 " + std::to_string(running.size()) + " 个下载任务...");
    for (const auto& task : running) pause(task);
    // Those still waiting their turn come back waiting at the next start.
    for (const auto& task : waiting) {
        queue_->withdraw(*task);
        apply_state(*task, {StateEvent::paused});
        record_paused(task, true);
    }
    return running.size();
}

bool DownloadManager::settle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::shared_ptr<DownloadTask>> paused;
    for (const auto& task : tasks()) {
        if (task->status == TaskStatus::paused && is_running(*task)) paused.push_back(task);
    }
    // A paused run writes out what it holds and ends at its next look; the
    // strand records the file as the run left it before it counts as ended.
    std::unique_lock lock(running_mutex_);
    return running_changed_.wait_until(lock, deadline, [&] {
        return std::none_of(paused.begin(), paused.end(), [&](const auto& task) { return running_.count(task.get()) > 0; });
    });
}

void DownloadManager::hold() {
    queue_->hold();
    strand_->call([this] { drop_held_here(); });
}

void DownloadManager::drop_held_here() {
    // What was still held never started: nothing of it is on disk or in a
    // record, and the next run adds it again.
    later_held_ = true;
    later_.clear();
    flush_held_history(true);
}
