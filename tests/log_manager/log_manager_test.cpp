/*
 * Runs LogManager over a real file in a temporary directory with a clock that stands still, so
 * that output can be compared byte for byte. Constructing the manager loads the file at path() and
 * prunes it, so a test writes its input before calling make(). Added lines are sure to be on disk
 * only after flush() or the destructor, which is why the tests read the file back after one of
 * them. The cases cover pruning, rendering, the saved layout, a file that refuses writes, and
 * input that cannot be parsed.
 */
#include "log_manager/log_manager.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/temp_dir.h"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using quorlin::LocalDateTime;
using quorlin::test::read_file;
using quorlin::test::TempDir;
using quorlin::test::write_file;
using ::testing::HasSubstr;

namespace {

// The last field is microseconds. With the seven days passed in make(), the cut-off falls at
// 2026-12-08T13:36:13.250000.
const LocalDateTime kNow{2026, 12, 15, 13, 36, 13, 250000};

// std::nullopt leaves the key out, while json(nullptr) writes a null stamp; pruning is tested with
// both. The keys keep this insertion order because json is ordered_json, and the exact comparisons
// of dumped text depend on it.
json entry(const std::optional<json>& timestamp, const std::string& message) {
    json e = json::object();
    if (timestamp) e["timestamp"] = *timestamp;
    e["message"] = message;
    e["category"] = "info";
    return e;
}

class LogManagerTest : public ::testing::Test {
protected:
    std::string path() const { return dir.file("quorlin_downloader.log"); }
    json file_json() const { return json::parse(read_file(path())); }
    // Each call reads path() afresh. Used as a bare statement it loads, prunes and destroys the
    // manager at once.
    LogManager make() { return LogManager(path(), 7, [] { return kNow; }); }

    // Matches by prefix because the rest of a copy's name is not fixed here. Directory order is
    // unspecified, so index the result only after checking that it has one element.
    std::vector<std::string> bad_copies() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("quorlin_downloader.log.bad-", 0) == 0) names.push_back(name);
        }
        return names;
    }

    TempDir dir;
};

TEST_F(LogManagerTest, StartsEmptyWithoutAFileAndTheFirstAppendCreatesIt) {
    LogManager log = make();
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(log.get_all_logs_text(), "");

    log.add_log("设置已自动保存: use_mirror");
    log.flush();
    EXPECT_EQ(read_file(path()),
              "[\n"
              "  {\n"
              "    \"timestamp\": \"2026-12-15T13:36:13.250000\",\n"
              "    \"message\": \"设置已自动保存: use_mirror\",\n"
              "    \"category\": \"info\"\n"
              "  }\n"
              "]");
}

// An entry exactly at the cut-off stays and one a microsecond older goes. Missing, null and empty
// stamps go too, which makes the 4 in the notice. Stamps that are not read as a local time stay,
// even the zoned one from 2020, and so does an element that is no object.
TEST_F(LogManagerTest, PrunesOldEntriesAtTheExactCutOffAndAddsTheNotice) {
    write_file(path(), json::array({
                           entry("2026-12-08T13:36:13.249999", "just too old"),
                           entry("2026-12-08T13:36:13.250000", "exactly seven days"),
                           entry(std::nullopt, "no stamp"),
                           entry(json(nullptr), "null stamp"),
                           entry("", "empty stamp"),
                           entry("昨天", "a word"),
                           entry("2020-01-01T00:00:00Z", "zoned"),
                           entry(12345, "a number"),
                           json("not an entry"),
                           entry("2026-12-15 10:00:00", "today"),
                       })
                           .dump());
    LogManager log = make();

    const json saved = file_json();
    std::vector<std::string> messages;
    // An element that is no object has no message to look up, so its dumped form stands in, which
    // is why the expected text carries its own quotes.
    for (const auto& e : saved) messages.push_back(e.is_object() ? e["message"].get<std::string>() : e.dump());
    EXPECT_EQ(messages, (std::vector<std::string>{"exactly seven days", "a word", "zoned", "a number",
                                                  "\"not an entry\"", "today",
                                                  "系统自动清理了 4 条超过 7 天的日志记录"}));
    EXPECT_EQ(saved.back()["category"], "system");
}

// Nothing is pruned here, yet the one-line input comes back indented. The space inside "[ ]" would
// be lost in any rewrite, so its survival shows that an empty log is not written.
TEST_F(LogManagerTest, RewritesAYoungLogOnceWithoutANoticeAndLeavesAnEmptyOneAlone) {
    write_file(path(), "[{\"timestamp\": \"2026-12-14T00:00:00\", \"message\": \"m\", \"category\": \"info\"}]");
    make();
    EXPECT_EQ(read_file(path()),
              "[\n  {\n    \"timestamp\": \"2026-12-14T00:00:00\",\n    \"message\": \"m\",\n"
              "    \"category\": \"info\"\n  }\n]");

    write_file(path(), "[ ]");
    make();
    EXPECT_EQ(read_file(path()), "[ ]");
}

// A date without a time counts as a stamp as well: "2026-02-01" is pruned, which brings the count
// to 2.
TEST_F(LogManagerTest, AnAllOldLogEndsHoldingTheNoticeAlone) {
    write_file(path(), json::array({entry("2026-01-01T00:00:00", "a"), entry("2026-02-01", "b")}).dump());
    LogManager log = make();
    const json saved = file_json();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["message"], "系统自动清理了 2 条超过 7 天的日志记录");
}

// The third text is well-formed JSON apart from its bytes: 0xC3 opens a two-byte UTF-8 sequence
// and 0x28 cannot continue it. No line is added, so nothing may replace the file.
TEST_F(LogManagerTest, UnreadableFilesGiveAnEmptyLogAndStayUntouched) {
    for (const std::string content : {"{\"not\": \"an array\"}", "[broken", "[\"\xc3\x28\"]"}) {
        write_file(path(), content);
        LogManager log = make();
        EXPECT_EQ(log.get_all_logs_text(), "") << content;
        EXPECT_EQ(read_file(path()), content);
    }
}

// A stamp that does not parse is shown as it stands, and a missing message leaves the bracketed
// time followed by a space. A line break inside a message is kept.
TEST_F(LogManagerTest, RendersOneLineAnEntryWithoutFractionOrTrailingBreak) {
    write_file(path(), json::array({entry("2026-12-15T08:09:10.123456", "第一"),
                                    entry("2026-12-15T08:09:11", "second\nline"),
                                    entry("sometime", "third"),
                                    json({{"timestamp", "2026-12-15T08:09:12"}})})
                           .dump());
    LogManager log = make();
    EXPECT_EQ(log.get_all_logs_text(),
              "[2026-12-15 08:09:10] 第一\n"
              "[2026-12-15 08:09:11] second\nline\n"
              "[sometime] third\n"
              "[2026-12-15 08:09:12] ");
}

// Needs an ordinary user, since permission bits do not stop root from writing.
TEST_F(LogManagerTest, AReadOnlyFileKeepsEntriesInMemoryUntilItCanBeWrittenAgain) {
    LogManager log = make();
    log.add_log("one");
    // The file must exist before its permissions can be changed, so the first line has to reach
    // the disk here.
    log.flush();
    fs::permissions(path(), fs::perms::owner_read);

    ::testing::internal::CaptureStdout();
    log.add_log("two");
    log.add_log("three");
    log.flush();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, HasSubstr("保存日志失败: Permission denied"));
    EXPECT_EQ(file_json().size(), 1u);

    fs::permissions(path(), fs::perms::owner_write, fs::perm_options::add);
    log.add_log("four");
    log.flush();
    // One entry from before, the two held back while writing failed, and "four" itself.
    EXPECT_EQ(file_json().size(), 4u);
}

// Empty containers, nested values and escaped text are where hand-made indentation would most
// easily differ from dump(2), so the input holds each of them.
TEST_F(LogManagerTest, TheFileKeepsItsLayoutWhateverTheEntriesHold) {
    const json original = json::array({
        entry("2026-12-15T08:00:00", "第一"),
        json({{"timestamp", "2026-12-15T08:00:01"}, {"message", {{"nested", json::array({1, json::object(), json::array()})}}}}),
        json("not an entry"),
        json::array(),
        entry("2026-12-15T08:00:02", "quote \" and \n break"),
    });
    write_file(path(), original.dump());
    {
        LogManager log = make();
        for (int i = 0; i < 100; ++i) log.add_log("line " + std::to_string(i));
    }
    json expected = original;
    for (int i = 0; i < 100; ++i) expected.push_back(entry(json("2026-12-15T13:36:13.250000"), "line " + std::to_string(i)));
    EXPECT_EQ(read_file(path()), expected.dump(2)) << "the destructor writes every line in the usual layout";
}

// nested(3) gives "[[[]]]": valid JSON whose only difficulty is its depth.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct UnreadableCase {
    std::string name;
    std::string content;
    // Whether the first write must leave a copy of the old file. It is false for an empty file,
    // and for one that loads after all.
    bool copied;
};

class UnreadableLogTest : public LogManagerTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Capturing starts before the manager exists and ends after its destructor, so the output of a
// write at any point in between is included. Two lines are added but one copy and one printed line
// are expected, so the copy is made once. The saved log then holds three entries: the notice
// first, then both lines.
TEST_P(UnreadableLogTest, TheFirstWriteKeepsACopyOfALogThatCouldNotBeRead) {
    const UnreadableCase& c = GetParam();
    write_file(path(), c.content);
    ::testing::internal::CaptureStdout();
    {
        LogManager log = make();
        EXPECT_TRUE(bad_copies().empty()) << "loading copies nothing";
        log.add_log("设置已自动保存: use_mirror");
        log.add_log("设置已自动保存: use_proxy");
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const auto copies = bad_copies();
    if (!c.copied) {
        EXPECT_TRUE(copies.empty());
        return;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(dir.file(copies[0])), c.content);
    const std::string line = "日志文件无法读取，原文件已另存为: " + dir.file(copies[0]);
    EXPECT_EQ(printed, line + "\n");
    const json saved = file_json();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0]["message"], line);
    EXPECT_EQ(saved[0]["category"], "system");
    EXPECT_EQ(saved[2]["message"], "设置已自动保存: use_proxy");
}

// Both nested texts are valid JSON and are still treated as unreadable, from 513 levels at the
// latest. The number 1e999 does not make a log unreadable, so no copy is due.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableLogTest,
    ::testing::Values(UnreadableCase{"Truncated", "[{\"timestamp\": \"2026-12-15T08:00:00\", \"mess", true},
                      UnreadableCase{"NotAnArray", "{\"not\": \"an array\"}", true},
                      UnreadableCase{"NestedAHundredThousandDeep", nested(100000), true},
                      UnreadableCase{"NestedTooDeep", nested(513), true},
                      UnreadableCase{"Empty", "", false},
                      UnreadableCase{"NumberBeyondDoubleRange",
                                     "[{\"timestamp\": \"2026-12-15T08:00:00\", \"message\": 1e999}]", false}),
    [](const auto& info) { return info.param.name; });

// The number is clamped to the lowest finite double instead of failing the whole parse, so the
// entry after it survives. A message that is a number is rendered as its JSON text.
TEST_F(LogManagerTest, ANumberBeyondTheDoubleRangeKeepsTheEntries) {
    write_file(path(), "[{\"timestamp\": \"2026-12-15T08:00:00\", \"message\": -1e999}, "
                       "{\"timestamp\": \"2026-12-15T08:00:01\", \"message\": \"kept\"}]");
    LogManager log = make();
    EXPECT_EQ(log.get_all_logs_text(), "[2026-12-15 08:00:00] -1.7976931348623157e+308\n[2026-12-15 08:00:01] kept");
}

}  // namespace
