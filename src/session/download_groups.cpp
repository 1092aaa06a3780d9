#include "session/download_groups.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "session/model_listing.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string DownloadGroup::path_of(const GroupMember& member) const {
    return (fs::path(folder) / member.name).lexically_normal().string();
}

const GroupMember* DownloadGroup::member_at(const std::string& path) const {
    for (const GroupMember& member : members) {
        if (path_of(member) == path) return &member;
    }
    return nullptr;
}

GroupBook::GroupBook(std::vector<DownloadGroup> groups) : groups_(std::move(groups)) {
    for (const DownloadGroup& group : groups_) {
        std::vector<std::string> paths;
        paths.reserve(group.members.size());
        for (const GroupMember& member : group.members) paths.push_back(group.path_of(member));
        paths_.push_back(std::move(paths));
    }
    reindex();
}

void GroupBook::reindex() {
    index_.clear();
    for (size_t g = 0; g < groups_.size(); ++g) {
        for (size_t m = 0; m < paths_[g].size(); ++m) index_.insert_or_assign(paths_[g][m], Place{g, m});
    }
}

const DownloadGroup* GroupBook::group_of(const std::string& path) const {
    const auto it = index_.find(path);
    return it == index_.end() ? nullptr : &groups_[it->second.group];
}

const GroupMember* GroupBook::member_of(const std::string& path) const {
    const auto it = index_.find(path);
    return it == index_.end() ? nullptr : &groups_[it->second.group].members[it->second.member];
}

const std::vector<std::string>& GroupBook::paths_of(const DownloadGroup& group) const {
    return paths_[static_cast<size_t>(&group - groups_.data())];
}

void GroupBook::merge(const DownloadGroup& group) {
    size_t g = 0;
    while (g < groups_.size() && groups_[g].key != group.key) ++g;
    if (g == groups_.size()) {
        groups_.push_back({group.key, group.title, group.folder, {}});
        paths_.emplace_back();
    }
    DownloadGroup& kept = groups_[g];
    std::vector<std::string>& paths = paths_[g];
    // Its own members, by path; a file of another group stays there.
    std::unordered_map<std::string, size_t> known;
    for (size_t m = 0; m < paths.size(); ++m) known.emplace(paths[m], m);
    for (const GroupMember& member : group.members) {
        std::string path = group.path_of(member);
        if (const auto it = known.find(path); it != known.end()) {
            kept.members[it->second] = member;
            continue;
        }
        known.emplace(path, paths.size());
        kept.members.push_back(member);
        paths.push_back(std::move(path));
    }
    reindex();
}

bool GroupBook::leave(const std::unordered_set<std::string>& gone, const std::unordered_set<std::string>& listed) {
    bool changed = false;
    std::vector<bool> goes(groups_.size(), false);
    for (size_t g = 0; g < groups_.size(); ++g) {
        std::vector<GroupMember>& members = groups_[g].members;
        std::vector<std::string>& paths = paths_[g];
        size_t out = 0;
        for (size_t m = 0; m < members.size(); ++m) {
            if (gone.count(paths[m])) continue;
            if (out != m) {
                members[out] = std::move(members[m]);
                paths[out] = std::move(paths[m]);
            }
            ++out;
        }
        if (out == members.size()) continue;
        changed = true;
        members.resize(out);
        paths.resize(out);
        goes[g] = std::none_of(paths.begin(), paths.end(), [&](const std::string& path) { return listed.count(path) > 0; });
    }
    if (!changed) return false;
    for (size_t g = groups_.size(); g-- > 0;) {
        if (!goes[g]) continue;
        groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(g));
        paths_.erase(paths_.begin() + static_cast<std::ptrdiff_t>(g));
    }
    reindex();
    return true;
}

bool GroupBook::rename(const std::string& path, const std::string& name) {
    const auto it = index_.find(path);
    if (it == index_.end()) return false;
    const Place place = it->second;
    GroupMember& member = groups_[place.group].members[place.member];
    member.name = name;
    paths_[place.group][place.member] = groups_[place.group].path_of(member);
    reindex();
    return true;
}

std::string group_text(const DownloadGroup& group) {
    json members = json::array();
    for (const GroupMember& member : group.members) {
        json entry = {{"name", member.name}, {"address", member.address}};
        if (member.listed_size > 0) entry["size"] = member.listed_size;
        if (!member.sha256.empty()) entry["sha256"] = member.sha256;
        members.push_back(std::move(entry));
    }
    const json record = {{"key", group.key}, {"title", group.title}, {"folder", group.folder}, {"files", members}};
    return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::string text_of(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<DownloadGroup> group_from_text(const std::string& text) {
    const json entry = json::parse(text, nullptr, false);
    if (!entry.is_object()) return std::nullopt;
    DownloadGroup group;
    group.key = text_of(entry, "key");
    group.title = text_of(entry, "title");
    group.folder = text_of(entry, "folder");
    if (group.key.empty() || !fs::path(group.folder).is_absolute()) return std::nullopt;
    const auto files = entry.find("files");
    if (files == entry.end() || !files->is_array()) return std::nullopt;
    for (const json& file : *files) {
        if (!file.is_object()) continue;
        GroupMember member;
        member.name = text_of(file, "name");
        member.address = text_of(file, "address");
        // Only a name that stays below the folder: the ledger is a file
        // anyone with the folder may edit.
        if (member.name.empty() || member.address.empty() || !unsafe_path_reason(member.name).empty()) continue;
        if (const auto size = file.find("size"); size != file.end() && size->is_number_integer())
            member.listed_size = std::max<std::int64_t>(0, size->get<std::int64_t>());
        member.sha256 = text_of(file, "sha256");
        group.members.push_back(std::move(member));
    }
    if (group.members.empty()) return std::nullopt;
    return group;
}

MemberFigures member_figures(const DownloadTask& task, std::int64_t listed_size) {
    MemberFigures figures;
    figures.status = task.status;
    const std::int64_t total = task.total_size;
    figures.total = total > 0 ? total : listed_size;
    figures.done = task.downloaded_size;
    if (figures.status == TaskStatus::completed && figures.total > 0) figures.done = figures.total;
    if (figures.status == TaskStatus::downloading) figures.speed = task.speed;
    return figures;
}

GroupFigures group_figures(const std::vector<MemberFigures>& members) {
    GroupFigures g;
    g.files = static_cast<int>(members.size());
    for (const MemberFigures& m : members) {
        switch (m.status) {
            case TaskStatus::completed: ++g.completed; break;
            case TaskStatus::downloading: ++g.running; break;
            case TaskStatus::pending: ++g.waiting; break;
            case TaskStatus::paused: ++g.paused; break;
            case TaskStatus::error: ++g.failed; break;
            case TaskStatus::stopped: ++g.stopped; break;
        }
        if (m.total > 0) {
            g.total += m.total;
            g.done += std::min(m.done, m.total);
        } else {
            g.total_known = false;
            g.done += m.done;
        }
        g.speed += m.speed;
    }
    g.state = g.running > 0   ? TaskStatus::downloading
              : g.waiting > 0 ? TaskStatus::pending
              : g.paused > 0  ? TaskStatus::paused
              : g.failed > 0  ? TaskStatus::error
              : g.stopped > 0 ? TaskStatus::stopped
                              : TaskStatus::completed;
    if (g.running > 0 && g.speed > 0 && g.total_known && g.total > g.done)
        g.eta = static_cast<double>(g.total - g.done) / g.speed;
    return g;
}
