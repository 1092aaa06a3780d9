#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "downloader/download_task.h"

// A model's files downloaded together are one group: a front end shows it as
// one row, the user pauses, continues and removes it as one, and a restart
// brings it back whole, its finished files with it. The owner keeps the
// groups in the ledger's database, beside the lists, so whichever front end
// restores finds them.

struct GroupMember {
    std::string name;     // below the group's folder, as the download is named ("org/model/onnx/model.onnx")
    std::string address;  // the file at the listing's commit
    std::int64_t listed_size = 0;  // the listing's size; 0 when it gave none
    std::string sha256;   // the digest the file must have, lower case; "" when the listing gives none
};

struct DownloadGroup {
    std::string key;     // the model's own folder, absolute: one group per model and folder
    std::string title;   // what the group is called ("org/model")
    std::string folder;  // the download folder the members' names are below, absolute
    std::vector<GroupMember> members;  // in the listing's order

    std::string path_of(const GroupMember& member) const;
    const GroupMember* member_at(const std::string& path) const;
};

// The owner's groups with an index from each member's file to its group: a
// member's path is worked out (normalised) once, as it comes in, so looking a
// file up, or taking thousands of files out at once, costs no pass over a
// model's members per file. Not thread-safe: the owner guards it.
class GroupBook {
public:
    GroupBook() = default;
    explicit GroupBook(std::vector<DownloadGroup> groups);

    const std::vector<DownloadGroup>& groups() const { return groups_; }
    // The group of the file at `path` (absolute and normal, as a task's
    // filepath); null for a file on its own.
    const DownloadGroup* group_of(const std::string& path) const;
    // The member for the file at `path` in that group; null likewise.
    const GroupMember* member_of(const std::string& path) const;
    // The members' paths of `group` (one of `groups()`), in its members' order.
    const std::vector<std::string>& paths_of(const DownloadGroup& group) const;
    // A new key is a new group, last; a known one takes the members in, each
    // file once (a member of a file it has already takes that one's place).
    void merge(const DownloadGroup& group);
    // The members at these paths leave their groups; a group they left goes
    // when none of its files is `listed` any more (a file not in the list
    // this time does not keep a model the user took out). True when
    // anything changed.
    bool leave(const std::unordered_set<std::string>& paths, const std::unordered_set<std::string>& listed);
    // The member at `path` now goes by `name` (below its group's folder):
    // the same file of the model saved under another name. False when no
    // group has it.
    bool rename(const std::string& path, const std::string& name);

private:
    void reindex();

    std::vector<DownloadGroup> groups_;
    std::vector<std::vector<std::string>> paths_;  // paths_[g][m]: groups_[g].members[m]'s file
    struct Place {
        size_t group = 0;
        size_t member = 0;
    };
    std::unordered_map<std::string, Place> index_;
};

// The stored form of one group, a JSON object (one record of the ledger's
// list). What cannot be read is left out: a file whose name leaves the
// folder or has no address, and the whole group when it is no object, its
// folder is not absolute or no file is left. A bad record costs only itself,
// and an older ledger without groups reads as none.
std::string group_text(const DownloadGroup& group);
std::optional<DownloadGroup> group_from_text(const std::string& text);

// One member's figures as its own row shows them.
struct MemberFigures {
    TaskStatus status = TaskStatus::pending;
    std::int64_t done = 0;
    std::int64_t total = 0;  // 0: not known
    double speed = 0;        // bytes per second while it runs
};
// From the task, with the listing's size standing in until the server
// named one.
MemberFigures member_figures(const DownloadTask& task, std::int64_t listed_size);

// What the group's row shows: one state for the whole model and its sums.
// The state is the most pressing of its members': 下载中 while any file
// runs, else 等待中 while any waits, else 已暂停 while any is paused, else
// 错误 when any failed, else 已停止 when any was stopped, else 完成.
struct GroupFigures {
    TaskStatus state = TaskStatus::completed;  // the model's, in a task's words
    int files = 0;
    int completed = 0;
    int running = 0;
    int waiting = 0;
    int paused = 0;
    int failed = 0;
    int stopped = 0;
    std::int64_t done = 0;
    std::int64_t total = 0;   // of the files whose size is known
    bool total_known = true;  // every file's size is known
    double speed = 0;
    double eta = 0;  // seconds until all is there at the present speed; 0 when that cannot be said
};
GroupFigures group_figures(const std::vector<MemberFigures>& members);
