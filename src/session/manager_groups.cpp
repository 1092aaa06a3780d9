// The owner's groups (a model's files as one), the list's order kept for the
// next start, and what a removal would cost: small additions beside the
// owner's other files, over the ledger's named lists. What changes them runs
// on the strand, as every change of the list does; the views read copies.
#include "session/download_manager.h"

#include <algorithm>
#include <filesystem>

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
        std::vector<DownloadGroup> now;
        {
            std::lock_guard lock(groups_mutex_);
            auto it = std::find_if(groups_.begin(), groups_.end(),
                                   [&](const DownloadGroup& g) { return g.key == group.key; });
            if (it == groups_.end()) {
                groups_.push_back(group);
            } else {
                // The same model again (more of its files, or the same ones
                // anew): one group, its files each once.
                for (const GroupMember& member : group.members) {
                    const std::string path = group.path_of(member);
                    auto known = std::find_if(it->members.begin(), it->members.end(),
                                              [&](const GroupMember& m) { return it->path_of(m) == path; });
                    if (known == it->members.end()) {
                        it->members.push_back(member);
                    } else {
                        *known = member;
                    }
                }
            }
            now = groups_;
        }
        save_groups(now);
    });
}

std::vector<DownloadGroup> DownloadManager::groups() const {
    std::lock_guard lock(groups_mutex_);
    return groups_;
}

std::optional<DownloadGroup> DownloadManager::group_of(const std::string& path) const {
    std::lock_guard lock(groups_mutex_);
    for (const DownloadGroup& group : groups_) {
        if (group.member_at(path)) return group;
    }
    return std::nullopt;
}

void DownloadManager::save_groups(const std::vector<DownloadGroup>& groups) const {
    // A group a record: written whole, as the groups now are.
    write_ledger([&] {
        ledger_->edit_list(kGroupsList, [&](FileLedger::ListEdit& edit) {
            std::vector<std::string> now;
            for (const DownloadGroup& group : groups) now.push_back(group_text(group));
            std::vector<std::string> stored;
            for (const auto& record : edit.records()) stored.push_back(record.body);
            if (stored == now) return false;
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

void DownloadManager::settle_groups() {
    std::set<std::string> listed;
    for (const auto& task : tasks()) listed.insert(task->filepath);
    std::vector<DownloadGroup> now;
    {
        std::lock_guard lock(groups_mutex_);
        bool changed = false;
        for (DownloadGroup& group : groups_) {
            const size_t before = group.members.size();
            std::erase_if(group.members, [&](const GroupMember& m) { return !listed.count(group.path_of(m)); });
            changed = changed || group.members.size() != before;
        }
        const size_t before = groups_.size();
        std::erase_if(groups_, [](const DownloadGroup& g) { return g.members.empty(); });
        if (!changed && groups_.size() == before) return;
        now = groups_;
    }
    save_groups(now);
}

bool DownloadManager::waits_for_group(const DownloadTask& task) const {
    const auto group = group_of(task.filepath);
    if (!group) return false;
    for (const GroupMember& member : group->members) {
        const auto other = find(group->path_of(member));
        if (other && other->status != TaskStatus::completed) return true;
    }
    return false;
}

bool DownloadManager::is_finished_file(const std::string& path) const {
    std::optional<LedgerRow> row;
    write_ledger([&] { row = ledger_->find(path); });
    return row && row->state == LedgerState::complete && exists_at(path);
}

void DownloadManager::restore_groups(const std::vector<DownloadGroup>& stored) {
    std::vector<DownloadGroup> kept;
    for (DownloadGroup group : stored) {
        bool unfinished = false;
        std::vector<GroupMember> members;
        for (const GroupMember& member : group.members) {
            const std::string path = group.path_of(member);
            auto task = find(path);
            if (task) {
                // Restored paused: it must still have the listing's digest.
                unfinished = true;
                if (!member.sha256.empty()) {
                    task->set_required_sha256(member.sha256);
                    if (Entry* entry = entry_of(*task)) entry->request.sha256 = member.sha256;
                }
                members.push_back(member);
                continue;
            }
            if (!is_finished_file(path)) continue;
            // A finished file of the model: shown complete, as it ended.
            try {
                std::optional<LedgerRow> row;
                write_ledger([&] { row = ledger_->find(path); });
                if (!row) continue;
                const DownloadAddress address = read_download_address(member.address, engine_.address_rules());
                task = engine_.create_task(address, group.folder, member.name);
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
                members.push_back(member);
            } catch (const std::exception& e) {
                log("加载未完成任务失败 " + member.name + ": " + e.what());
            }
        }
        // A model whose files are all there is done, as a finished file is.
        if (!unfinished) {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [&](const auto& e) {
                return e->task->status == TaskStatus::completed && group.member_at(e->task->filepath);
            });
            continue;
        }
        group.members = std::move(members);
        kept.push_back(std::move(group));
    }
    {
        std::lock_guard lock(groups_mutex_);
        groups_ = kept;
    }
    save_groups(kept);
}

void DownloadManager::remember_order() {
    std::vector<std::string> order;
    std::set<std::string> named;
    for (const auto& task : tasks()) {
        if (named.insert(task->filepath).second) order.push_back(task->filepath);
    }
    // A file a record, in the list's order.
    write_ledger([&] {
        ledger_->edit_list(kOrderList, [&](FileLedger::ListEdit& edit) {
            // Files another process left in the list keep their places
            // after this one's.
            for (const auto& record : edit.records()) {
                if (named.insert(record.body).second) order.push_back(record.body);
            }
            edit.remove_all();
            for (const std::string& path : order) edit.append(path);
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
    return strand_->call([&]() -> std::int64_t {
        if (!exists_at(task.write_path())) return 0;
        // The user's file, which they said to continue: it goes back untouched.
        if (task.is_adopted() && !task.has_appended()) return 0;
        // As `remove` decides: only the program's own partial file is
        // deleted, and one a run holds is its own.
        if (!has_run(task) && !file_is_own(task)) return 0;
        return std::max<std::int64_t>(0, size_on_disk(task.write_path()));
    });
}
