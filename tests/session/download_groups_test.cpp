// A model's row: one state and one set of sums over its files, and the
// stored groups read back as written, their bad parts skipped.
#include <gtest/gtest.h>

#include "session/download_groups.h"

namespace {

using S = TaskStatus;

MemberFigures file(S status, std::int64_t done, std::int64_t total, double speed = 0) {
    return MemberFigures{status, done, total, speed};
}

TEST(GroupFiguresTest, TheModelTakesItsMostPressingStateAndSumsItsFiles) {
    struct Case {
        const char* what;
        std::vector<MemberFigures> files;
        S status;
        std::int64_t done;
        std::int64_t total;
        bool total_known;
        double eta;
    };
    const Case cases[] = {
        {"one running among finished and waiting ones",
         {file(S::completed, 100, 100), file(S::downloading, 50, 200, 10), file(S::pending, 0, 300)},
         S::downloading, 150, 600, true, 45},
        {"nothing runs, one waits", {file(S::paused, 10, 100), file(S::pending, 0, 100)}, S::pending, 10, 200, true, 0},
        {"paused before failed", {file(S::error, 5, 100), file(S::paused, 10, 100)}, S::paused, 15, 200, true, 0},
        {"a failure before a stop", {file(S::stopped, 0, 100), file(S::error, 5, 100)}, S::error, 5, 200, true, 0},
        {"stopped before finished", {file(S::completed, 100, 100), file(S::stopped, 0, 100)}, S::stopped, 100, 200, true, 0},
        {"all there", {file(S::completed, 100, 100), file(S::completed, 7, 7)}, S::completed, 107, 107, true, 0},
        // A size not known yet: the sum cannot say how long the rest takes.
        {"a file of unknown size", {file(S::downloading, 40, 0, 10), file(S::pending, 0, 100)}, S::downloading, 40, 100,
         false, 0},
        // What arrived beyond a stated size (a server that changed the file)
        // counts as far as the size goes.
        {"more than the size", {file(S::downloading, 150, 100, 5)}, S::downloading, 100, 100, true, 0},
    };
    for (const Case& c : cases) {
        const GroupFigures g = group_figures(c.files);
        EXPECT_EQ(g.state, c.status) << c.what;
        EXPECT_EQ(g.files, static_cast<int>(c.files.size())) << c.what;
        EXPECT_EQ(g.done, c.done) << c.what;
        EXPECT_EQ(g.total, c.total) << c.what;
        EXPECT_EQ(g.total_known, c.total_known) << c.what;
        EXPECT_DOUBLE_EQ(g.eta, c.eta) << c.what;
    }
    const GroupFigures mixed = group_figures(
        {file(S::completed, 1, 1), file(S::downloading, 0, 1, 3), file(S::downloading, 0, 1, 4), file(S::pending, 0, 1),
         file(S::paused, 0, 1), file(S::error, 0, 1), file(S::stopped, 0, 1)});
    EXPECT_EQ(mixed.completed, 1);
    EXPECT_EQ(mixed.running, 2);
    EXPECT_EQ(mixed.waiting, 1);
    EXPECT_EQ(mixed.paused, 1);
    EXPECT_EQ(mixed.failed, 1);
    EXPECT_EQ(mixed.stopped, 1);
    EXPECT_DOUBLE_EQ(mixed.speed, 7);
}

TEST(DownloadGroupsTextTest, AGroupReadsBackAsWrittenAndItsBadPartsAreLeftOut) {
    DownloadGroup group;
    group.key = "/data/models/org/m";
    group.title = "org/m";
    group.folder = "/data/models";
    group.members = {{"org/m/config.json", "https://hub/org/m/resolve/c0/config.json", 512, ""},
                     {"org/m/onnx/model.onnx", "https://hub/org/m/resolve/c0/onnx/model.onnx", 0, std::string(64, 'a')}};
    const auto back = group_from_text(group_text(group));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, group.key);
    EXPECT_EQ(back->title, group.title);
    ASSERT_EQ(back->members.size(), 2u);
    EXPECT_EQ(back->members[0].listed_size, 512);
    EXPECT_EQ(back->members[1].sha256, std::string(64, 'a'));
    EXPECT_EQ(back->path_of(back->members[1]), "/data/models/org/m/onnx/model.onnx");
    EXPECT_NE(back->member_at("/data/models/org/m/config.json"), nullptr);

    for (const char* text : {"", "not json", "[]", "{}",
                             R"({"key": "k", "title": "t", "folder": "relative", "files": [{"name": "a", "address": "u"}]})",
                             R"({"key": "k", "folder": "/d", "files": [{"name": "../a", "address": "u"}]})",
                             R"({"key": "k", "folder": "/d", "files": [{"name": "/etc/a", "address": "u"}]})",
                             R"({"key": "k", "folder": "/d", "files": [{"name": "a"}]})"}) {
        EXPECT_FALSE(group_from_text(text)) << text;
    }
    const auto partly = group_from_text(
        R"({"key": "k", "folder": "/d", "files": [{"name": "../a", "address": "u"}, {"name": "b", "address": "u2", "size": "x"}]})");
    ASSERT_TRUE(partly);
    ASSERT_EQ(partly->members.size(), 1u) << "only the name that stays in the folder";
    EXPECT_EQ(partly->members[0].listed_size, 0);
}

// The owner's index from a file to its model: every path finds its group
// after each change, a model taken in again keeps each file once, and a model
// goes once files left it and none of the rest is in the list.
TEST(GroupBookTest, EachFileFindsItsModelAfterEveryChange) {
    auto model = [](const std::string& name, const std::vector<std::string>& files) {
        DownloadGroup group{"/d/org/" + name, "org/" + name, "/d", {}};
        for (const std::string& file : files) group.members.push_back({"org/" + name + "/" + file, "u/" + file, 0, ""});
        return group;
    };
    auto book_of_two = [&] {
        GroupBook book;
        book.merge(model("a", {"x.bin", "sub/./y.bin"}));
        book.merge(model("b", {"z.bin"}));
        // The same model again: a known file takes the new member's place.
        book.merge(model("a", {"sub/y.bin", "w.bin"}));
        return book;
    };
    auto key_at = [](const GroupBook& book, const std::string& path) {
        const DownloadGroup* group = book.group_of(path);
        return group ? group->key : std::string("-");
    };
    const GroupBook two = book_of_two();
    ASSERT_EQ(two.groups().size(), 2u);
    EXPECT_EQ(two.groups()[0].members.size(), 3u) << "x, y once, w";
    EXPECT_EQ(two.groups()[0].members[1].name, "org/a/sub/y.bin");
    EXPECT_EQ(key_at(two, "/d/org/a/sub/y.bin"), "/d/org/a") << "found by its normal path";
    EXPECT_EQ(key_at(two, "/d/org/b/z.bin"), "/d/org/b");
    EXPECT_EQ(key_at(two, "/d/org/a/v.bin"), "-");

    struct Case {
        const char* what;
        std::unordered_set<std::string> gone;
        std::unordered_set<std::string> listed;  // after they went
        bool changed;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"a file leaves, its model's others still listed", {"/d/org/a/x.bin"},
         {"/d/org/a/sub/y.bin", "/d/org/a/w.bin", "/d/org/b/z.bin"}, true, {"/d/org/a", "/d/org/b"}},
        {"the model's listed files leave, one not listed this time does not keep it",
         {"/d/org/a/x.bin", "/d/org/a/sub/y.bin"}, {"/d/org/b/z.bin"}, true, {"/d/org/b"}},
        {"a file of no model", {"/d/org/c/q.bin"}, {}, false, {"/d/org/a", "/d/org/b"}},
        {"every file of both", {"/d/org/a/x.bin", "/d/org/a/sub/y.bin", "/d/org/a/w.bin", "/d/org/b/z.bin"}, {}, true, {}},
    };
    for (const Case& c : cases) {
        GroupBook book = book_of_two();
        EXPECT_EQ(book.leave(c.gone, c.listed), c.changed) << c.what;
        std::vector<std::string> keys;
        for (const DownloadGroup& group : book.groups()) keys.push_back(group.key);
        EXPECT_EQ(keys, c.keys) << c.what;
        for (const std::string& path : c.gone) EXPECT_EQ(key_at(book, path), "-") << c.what << ": " << path;
        if (!keys.empty() && keys.back() == "/d/org/b") {
            EXPECT_EQ(key_at(book, "/d/org/b/z.bin"), "/d/org/b") << c.what;
        }
    }

    // Saved under another name: the same member, found by its new path only.
    GroupBook book = book_of_two();
    EXPECT_TRUE(book.rename("/d/org/a/x.bin", "org/a/x (1).bin"));
    EXPECT_EQ(key_at(book, "/d/org/a/x (1).bin"), "/d/org/a");
    EXPECT_EQ(key_at(book, "/d/org/a/x.bin"), "-");
    EXPECT_EQ(book.groups()[0].members[0].address, "u/x.bin");
    EXPECT_FALSE(book.rename("/d/org/a/none.bin", "org/a/other.bin"));
}

}  // namespace
