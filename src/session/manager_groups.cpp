// The owner's groups (a model's files as one), the list's order kept for the
// next start, and what a removal would cost: small additions beside the
// owner's other files, over the ledger's named lists. What changes them runs
// on the strand, as every change of the list does; the views read copies.
#include "session/download_manager.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "config_manager/config_manager.h"
#include "config_manager/own_files.h"

#include "downloader/download_address.h"
#include "downloader/quorlin_downloader.h"
#include "session/download_book.h"
#include "session/download_state.h"
#include "session/manager_parts.h"

namespace fs = std::filesystem;
using namespace manager_parts;

namespace {

// The ledger's list names: read by every version that knows them, absent in
// a ledger of an earlier one (which then has no groups and no order).
const char* const kGroupsList = "download_groups";
const char* const kOrderList = "list_order";

}  // namespace

void DownloadManager::group(const DownloadGroup& group) {
    strand_->call([&] {
        {
            std::lock_guard lock(groups_mutex_);
            // The same model again (more of its files, or the same ones
            // anew) is one group, its files each once.
            groups_.merge(group);
        }
        save_groups();
    });
}

std::vector<DownloadGroup> DownloadManager::groups() const {
    std::lock_guard lock(groups_mutex_);
    return groups_.groups();
}

std::optional<DownloadGroup> DownloadManager::group_of(const std::string& path) const {
    std::lock_guard lock(groups_mutex_);
    if (const DownloadGroup* group = groups_.group_of(path)) return *group;
    return std::nullopt;
}

DownloadManager::Naming DownloadManager::naming_of(const std::string& path) const {
    {
        std::lock_guard lock(groups_mutex_);
        if (const GroupMember* member = groups_.member_of(path)) return {groups_.group_of(path)->folder, member->name};
    }
    if (const auto task = find(path)) return {task->save_path, task->filename};
    for (const HistoryRecord& record : config_.get_download_history()) {
        if (record.save_path.empty() || record.filename.empty()) continue;
        if ((fs::path(record_folder(record.save_path)) / record.filename).lexically_normal().string() == path)
            return {record.save_path, record.filename};
    }
    const fs::path at(path);
    return {at.parent_path().string(), at.filename().string()};
}

std::vector<LedgerRow> DownloadManager::finished_rows_of_group(const std::string& key) const {
    std::vector<std::pair<std::string, std::string>> files;  // path, the listing's digest
    {
        std::lock_guard lock(groups_mutex_);
        for (const DownloadGroup& group : groups_.groups()) {
            if (group.key != key) continue;
            const auto& paths = groups_.paths_of(group);
            for (size_t i = 0; i < paths.size(); ++i) files.emplace_back(paths[i], group.members[i].sha256);
        }
    }
    std::vector<LedgerRow> rows;
    write_ledger([&] {
        for (const auto& [path, digest] : files) {
            auto row = ledger_->find(path);
            if (!row || row->state != LedgerState::complete) continue;
            if (row->sha256_actual.empty() && row->sha256_expected.empty()) row->sha256_expected = digest;
            rows.push_back(std::move(*row));
        }
    });
    return rows;
}

void DownloadManager::save_groups() {
    std::vector<std::string> now;
    {
        std::lock_guard lock(groups_mutex_);
        for (const DownloadGroup& group : groups_.groups()) now.push_back(group_text(group));
    }
    // A group a record: only a group that changed is written again.
    write_ledger([&] {
        ledger_->edit_list(kGroupsList, [&](FileLedger::ListEdit& edit) {
            const auto stored = edit.records();
            if (stored.size() == now.size()) {
                bool changed = false;
                for (size_t i = 0; i < now.size(); ++i) {
                    if (stored[i].body == now[i]) continue;
                    edit.replace(stored[i].seq, now[i]);
                    changed = true;
                }
                return changed;
            }
            edit.remove_all();
            for (const std::string& body : now) edit.append(body);
            return true;
        });
    });
}

std::vector<DownloadGroup> DownloadManager::stored_groups() const {
    std::vector<DownloadGroup> groups;
    write_ledger([&] {
        if (const auto list = ledger_->list(kGroupsList)) {
            for (const auto& record : list->records) {
                if (auto group = group_from_text(record.body)) groups.push_back(std::move(*group));
            }
        }
    });
    return groups;
}

void DownloadManager::leave_groups(const std::unordered_set<std::string>& paths) {
    std::unordered_set<std::string> listed;
    for (const auto& task : tasks()) listed.insert(task->filepath);
    {
        std::lock_guard lock(groups_mutex_);
        if (!groups_.leave(paths, listed)) return;
    }
    save_groups();
}

std::vector<std::shared_ptr<DownloadTask>> DownloadManager::forgettable(
    const std::function<bool(const DownloadTask&)>& has_run) const {
    const auto listed = tasks();
    std::vector<std::shared_ptr<DownloadTask>> finished;
    for (const auto& task : listed) {
        if (task->status == TaskStatus::completed && !has_run(*task)) finished.push_back(task);
    }
    if (finished.empty()) return finished;
    std::lock_guard lock(groups_mutex_);
    // Which models are still under way, in one pass over the list; a file
    // of a model that is not in the list this time (another process writes
    // it) does not hold it back.
    std::unordered_set<const DownloadGroup*> under_way;
    for (const auto& task : listed) {
        if (task->status == TaskStatus::completed) continue;
        if (const DownloadGroup* group = groups_.group_of(task->filepath)) under_way.insert(group);
    }
    if (under_way.empty()) return finished;
    std::erase_if(finished, [&](const auto& task) {
        const DownloadGroup* group = groups_.group_of(task->filepath);
        return group && under_way.count(group) > 0;
    });
    return finished;
}

bool DownloadManager::has_finished_to_forget() const {
    return !forgettable([this](const DownloadTask& task) { return is_running(task); }).empty();
}

bool DownloadManager::is_finished_file(const std::string& path) const {
    std::optional<LedgerRow> row;
    write_ledger([&] { row = ledger_->find(path); });
    return row && row->state == LedgerState::complete && exists_at(path);
}

void DownloadManager::restore_groups(const std::vector<DownloadGroup>& stored) {
    std::unordered_map<std::string, std::shared_ptr<DownloadTask>> restored;
    for (const auto& task : tasks()) restored.emplace(task->filepath, task);
    std::vector<DownloadGroup> kept;
    for (const DownloadGroup& group : stored) {
        bool unfinished = false;
        std::unordered_set<std::string> finished;
        for (const GroupMember& member : group.members) {
            const std::string path = group.path_of(member);
            if (const auto it = restored.find(path); it != restored.end()) {
                // Restored paused: it must still have the listing's digest.
                unfinished = true;
                if (!member.sha256.empty()) {
                    it->second->set_required_sha256(member.sha256);
                    if (Entry* entry = entry_of(*it->second)) entry->request.sha256 = member.sha256;
                }
                continue;
            }
            // Not in the list this time (another process writes it, or it
            // could not be made): still the model's, and not yet there.
            if (!is_finished_file(path)) {
                unfinished = true;
                continue;
            }
            // A finished file of the model: shown complete, as it ended.
            try {
                std::optional<LedgerRow> row;
                write_ledger([&] { row = ledger_->find(path); });
                if (!row) continue;
                const DownloadAddress address = read_download_address(member.address, engine_.address_rules());
                auto task = engine_.create_task(address, group.folder, member.name);
                task->set_original_url(member.address);
                task->set_expected_sha256(row->sha256_expected);
                task->set_actual_sha256(row->sha256_actual);
                task->set_recorded_sha256(row->sha256_actual);
                task->total_size = row->total_size;
                task->downloaded_size = row->total_size;
                DownloadOutcome outcome;
                const bool verified = !row->sha256_expected.empty() && row->sha256_expected == row->sha256_actual;
                outcome.end = verified ? DownloadEnd::verified : DownloadEnd::completed;
                apply_state(*task, {StateEvent::ended, outcome.end});
                task->set_outcome(outcome);
                auto entry = std::make_unique<Entry>();
                entry->task = task;
                entry->request = Request{member.address, group.folder, member.name, member.sha256};
                entry->address = address;
                {
                    std::lock_guard lock(mutex_);
                    entries_.push_back(std::move(entry));
                }
                finished.insert(path);
            } catch (const std::exception& e) {
                // Kept in the group: the next start tries again.
                unfinished = true;
                log("加载未完成任务失败 " + member.name + ": " + e.what());
            }
        }
        // A model whose files are all there is done, as a finished file is.
        if (!unfinished) {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [&](const auto& e) { return finished.count(e->task->filepath) > 0; });
            continue;
        }
        kept.push_back(group);
    }
    {
        std::lock_guard lock(groups_mutex_);
        groups_ = GroupBook(std::move(kept));
    }
    save_groups();
}

void DownloadManager::remember_order() {
    std::unordered_set<std::string> grouped;
    {
        std::lock_guard lock(groups_mutex_);
        for (const DownloadGroup& group : groups_.groups()) {
            for (const std::string& path : groups_.paths_of(group)) grouped.insert(path);
        }
    }
    // What the next start brings back, in the list's order: the unfinished
    // downloads and a model's files, its finished ones too.
    std::vector<std::string> order;
    std::unordered_set<std::string> named;
    for (const auto& task : tasks()) {
        if (!is_active(task->status) && !grouped.count(task->filepath)) continue;
        if (named.insert(task->filepath).second) order.push_back(task->filepath);
    }
    // Files another process left in the order keep their places after this
    // one's while something still names them; the ledger is asked here,
    // outside the list's edit, which holds the ledger.
    std::unordered_set<std::string> looked_at;
    std::unordered_set<std::string> still_named;
    write_ledger([&] {
        const auto stored = ledger_->list(kOrderList);
        if (!stored) return;
        std::unordered_set<std::string> unfinished;
        for (const UnfinishedRecord& record : config_.get_unfinished_downloads())
            unfinished.insert((fs::path(record_folder(record.save_path)) / record.filename).lexically_normal().string());
        for (const auto& record : stored->records) {
            if (named.count(record.body) || !looked_at.insert(record.body).second) continue;
            bool kept = grouped.count(record.body) || unfinished.count(record.body);
            if (!kept) {
                const auto row = ledger_->find(record.body);
                kept = row && is_partial_state(row->state);
            }
            if (kept) still_named.insert(record.body);
        }
    });
    // A file a record.
    write_ledger([&] {
        ledger_->edit_list(kOrderList, [&](FileLedger::ListEdit& edit) {
            const auto records = edit.records();
            std::vector<std::string> now = order;
            std::unordered_set<std::string> taken = named;
            for (const auto& record : records) {
                // One stored since it was looked at is another process's news.
                const bool keep = still_named.count(record.body) || !looked_at.count(record.body);
                if (keep && taken.insert(record.body).second) now.push_back(record.body);
            }
            std::vector<std::string> stored;
            for (const auto& record : records) stored.push_back(record.body);
            if (stored == now && edit.version()) return false;
            edit.remove_all();
            for (const std::string& path : now) edit.append(path);
            return true;
        });
    });
}

std::map<std::string, size_t> DownloadManager::remembered_order() const {
    std::map<std::string, size_t> positions;
    write_ledger([&] {
        if (const auto list = ledger_->list(kOrderList)) {
            for (const auto& record : list->records) positions.emplace(record.body, positions.size());
        }
    });
    return positions;
}

std::int64_t DownloadManager::removal_loss(const DownloadTask& task) const {
    return strand_->call([&] { return removal_loss_here(task); });
}

DownloadManager::Loss DownloadManager::removal_loss(const std::vector<std::shared_ptr<DownloadTask>>& tasks) const {
    return strand_->call([&] {
        Loss loss;
        for (const auto& task : tasks) {
            if (const std::int64_t bytes = removal_loss_here(*task); bytes > 0) {
                loss.bytes += bytes;
                ++loss.files;
            }
        }
        return loss;
    });
}

std::int64_t DownloadManager::removal_loss_here(const DownloadTask& task) const {
    if (!exists_at(task.write_path())) return 0;
    // The user's file, which they said to continue: it goes back untouched.
    if (task.is_adopted() && !task.has_appended()) return 0;
    // As `remove` decides: only the program's own partial file is
    // deleted, and one a run holds is its own.
    if (!has_run(task) && !file_is_own(task)) return 0;
    return std::max<std::int64_t>(0, size_on_disk(task.write_path()));
}
