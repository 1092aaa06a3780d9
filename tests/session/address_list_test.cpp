#include "session/address_list.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Both parsers get this list of hosts that count as an address without a scheme; the last
// input-list case depends on it.
const std::vector<std::string> kBare = {QUORLIN_TEST_HUB_HOST};
const std::string kHub = std::string("https://") + QUORLIN_TEST_HUB_HOST + "/org/model/resolve/main/";
// Lower case on purpose: one case passes 64 times 'A' and expects this value, so the parser has to
// fold the digest's case.
const std::string kDigest(64, 'a');

struct ListCase {
    const char* title;
    std::string text;
    std::vector<ListEntry> entries;     // address, out, dir, sha256, line
    std::vector<int> problem_lines;
    std::vector<int> note_lines = {};
};

void expect_list(const AddressList& list, const ListCase& c) {
    ASSERT_EQ(list.entries.size(), c.entries.size()) << c.title;
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const ListEntry& got = list.entries[i];
        const ListEntry& want = c.entries[i];
        EXPECT_EQ(got.address, want.address) << c.title;
        EXPECT_EQ(got.out, want.out) << c.title;
        EXPECT_EQ(got.dir, want.dir) << c.title;
        EXPECT_EQ(got.sha256, want.sha256) << c.title;
        EXPECT_EQ(got.line, want.line) << c.title;
    }
    std::vector<int> lines;
    for (const ListProblem& p : list.problems) lines.push_back(p.line);
    EXPECT_EQ(lines, c.problem_lines) << c.title;
    std::vector<int> noted;
    for (const ListProblem& n : list.notes) noted.push_back(n.line);
    EXPECT_EQ(noted, c.note_lines) << c.title;
}

TEST(AddressListTest, InputListLinesOptionsAndBadLines) {
    const std::vector<ListCase> cases = {
        {"comments, blank lines and CRLF are skipped",
         "# a model\r\n\r\n" + kHub + "a.bin\r\n   \n" + kHub + "b.bin\n",
         {{kHub + "a.bin", "", "", "", 3}, {kHub + "b.bin", "", "", "", 5}}, {}},
        {"indented options belong to the address above",
         kHub + "a.bin\n  out=sub/x.bin\n\tdir=/data\n  sha256=" + std::string(64, 'A') + "\n",
         {{kHub + "a.bin", "sub/x.bin", "/data", kDigest, 1}}, {}},
        {"a word that is no address is a problem, the rest go on",
         "not-an-address\n" + kHub + "a.bin\nftp://host/x\n",
         {{kHub + "a.bin", "", "", "", 2}}, {1, 3}},
        {"a bad option drops its address whole, later ones stay",
         kHub + "a.bin\n  out=../escape.bin\n  dir=/ignored\n" + kHub + "b.bin\n  sha256=abc\n" + kHub + "c.bin\n",
         {{kHub + "c.bin", "", "", "", 6}}, {2, 5}},
        {"unknown options, absolute out= and an option before any address",
         "  out=x\n" + kHub + "a.bin\n  speed=1\n" + kHub + "b.bin\n  out=/etc/x\n",
         {}, {1, 3, 5}},
        {"a byte order mark is no part of the first line",
         "\xEF\xBB\xBF" + kHub + "a.bin\n", {{kHub + "a.bin", "", "", "", 1}}, {}},
        {"the same download twice is one, with a note; a digest either line gives holds",
         kHub + "a.bin\n" + kHub + "b.bin\n" + kHub + "a.bin\n  sha256=" + kDigest + "\n" + kHub + "a.bin\n  out=x.bin\n",
         {{kHub + "a.bin", "", "", kDigest, 1}, {kHub + "b.bin", "", "", "", 2}, {kHub + "a.bin", "x.bin", "", "", 5}},
         {}, {3}},
        {"two digests for one download: the later line is left out",
         kHub + "a.bin\n  sha256=" + kDigest + "\n" + kHub + "a.bin\n  sha256=" + std::string(64, 'b') + "\n",
         {{kHub + "a.bin", "", "", kDigest, 1}}, {3}},
        {"the hub without a scheme is an address",
         std::string(QUORLIN_TEST_HUB_HOST) + "/org/model/resolve/main/a.bin\n",
         {{std::string(QUORLIN_TEST_HUB_HOST) + "/org/model/resolve/main/a.bin", "", "", "", 1}}, {}},
    };
    for (const ListCase& c : cases) expect_list(parse_input_list(c.text, kBare), c);
}

// What a list's notes and problems say reaches the event log and --json:
// an address in them is in its recorded form, without user name or password.
TEST(AddressListTest, NotesAndProblemsNeverCarryAPassword) {
    const std::string with_secret = "https://user:s3cr3t@" + std::string(QUORLIN_TEST_HUB_HOST) + "/org/model/resolve/main/";
    const AddressList list = parse_input_list(kHub + "a.bin\n" + with_secret + "a.bin\n" +  // a repeat
                                                  kHub + "b.bin\n  sha256=" + kDigest + "\n" + with_secret +
                                                  "b.bin\n  sha256=" + std::string(64, 'b') + "\n" +  // another digest
                                                  with_secret + "c.bin\n  speed=1\n",  // a bad option line
                                              kBare);
    ASSERT_EQ(list.notes.size(), 1u);
    ASSERT_EQ(list.problems.size(), 2u);
    EXPECT_EQ(list.notes[0].text, kHub + "a.bin");
    EXPECT_EQ(list.problems[0].text, kHub + "b.bin");
    EXPECT_EQ(problems_text(list.notes).find("s3cr3t"), std::string::npos) << problems_text(list.notes);
    EXPECT_EQ(problems_text(list.problems).find("s3cr3t"), std::string::npos) << problems_text(list.problems);
}

TEST(AddressListTest, TextForTheWindowSplitsLinesAndBlanks) {
    const std::vector<ListCase> cases = {
        {"one per line and several on a line",
         kHub + "a.bin\n" + kHub + "b.bin  " + kHub + "c.bin\n",
         {{kHub + "a.bin", "", "", "", 1}, {kHub + "b.bin", "", "", "", 2}, {kHub + "c.bin", "", "", "", 2}}, {}},
        {"bad words are reported with their line",
         kHub + "a.bin\nhello\n\n" + kHub + "b.bin mailto:x\n",
         {{kHub + "a.bin", "", "", "", 1}, {kHub + "b.bin", "", "", "", 4}}, {2, 4}},
        {"a line of several bad words is one problem", "not an address\n" + kHub + "a.bin\n",
         {{kHub + "a.bin", "", "", "", 2}}, {1}},
    };
    for (const ListCase& c : cases) expect_list(parse_addresses(c.text, kBare), c);
    EXPECT_EQ(problems_text({{2, "hello", "不是下载地址"}}), "第 2 行: hello（不是下载地址）");
}

}  // namespace
