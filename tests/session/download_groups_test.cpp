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

}  // namespace
