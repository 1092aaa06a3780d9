// The hub's listing is outside input: a well-formed one gives the files at
// one commit; one that is malformed is refused whole with one message; a path
// that could write outside the model's folder refuses that file only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/model_listing.h"

namespace {

using ::testing::HasSubstr;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kDigest(64, 'a');

std::string listing(const std::string& files, const std::string& commit = kCommit) {
    return R"({"id": "org/m1", "revision": "main", "commit": ")" + commit + R"(", "files": [)" + files + "]}";
}

// The arguments are pasted in as raw JSON, so text must bring its own quotes. That lets a case
// supply a wrong type: file("42") gives a numeric path, and a size of "\"10\"" gives text.
std::string file(const std::string& path_json, const std::string& size = "10", const std::string& sha = "null") {
    return R"({"path": )" + path_json + R"(, "size": )" + size + R"(, "sha256": )" + sha + "}";
}

TEST(ModelListing, AGoodListingGivesEveryFileWithItsSizeAndDigest) {
    // The commit and one digest are sent in upper case to show they are normalised.
    // 9223372036854775807 is the largest signed 64-bit number and must arrive exactly, which a
    // detour through a double would not allow. The last file has no sha256 member at all, which
    // counts the same as null.
    const ModelListing parsed = parse_model_listing(
        listing(file(R"("config.json")", "1234") + "," +
                file(R"("onnx/model.onnx")", "33554432", "\"" + std::string(64, 'A') + "\"") + "," +
                file(R"("huge.bin")", "9223372036854775807") + "," + R"({"path": "no-digest.txt", "size": 0})",
                "0123456789ABCDEF0123456789ABCDEF01234567"));
    EXPECT_EQ(parsed.id, "org/m1");
    EXPECT_EQ(parsed.revision, "main");
    EXPECT_EQ(parsed.commit, kCommit) << "kept in lower case";
    ASSERT_EQ(parsed.files.size(), 4u);
    EXPECT_EQ(parsed.files[0].path, "config.json");
    EXPECT_EQ(parsed.files[0].size, 1234);
    EXPECT_EQ(parsed.files[0].sha256, "") << "null means none";
    EXPECT_EQ(parsed.files[1].path, "onnx/model.onnx");
    EXPECT_EQ(parsed.files[1].sha256, kDigest) << "kept in lower case";
    EXPECT_EQ(parsed.files[2].size, 9223372036854775807LL);
    EXPECT_EQ(parsed.files[3].sha256, "");
    EXPECT_TRUE(parsed.refused.empty());
}

TEST(ModelListing, AMalformedListingIsRefusedWholeWithOneMessage) {
    struct Case {
        const char* what;
        std::string text;
        std::string says = "";  // beside "模型文件列表无法使用"
    };
    const Case cases[] = {
        {"not JSON", "{\"id\": "},
        // Every member that is missing is named, not the first alone.
        {"no files and no revision", R"({"id": "org/m1", "commit": ")" + kCommit + "\"}", R"(缺少 "revision"、"files")"},
        {"a file with neither path nor size", listing(R"({"sha256": null})"), R"(第 1 个文件 缺少 "path"、"size")"},
        {"not an object", "[1, 2]"},
        {"no commit", R"({"id": "org/m1", "revision": "main", "files": []})"},
        {"no files", R"({"id": "org/m1", "revision": "main", "commit": ")" + kCommit + "\"}"},
        {"files not an array", R"({"id": "org/m1", "revision": "main", "commit": ")" + kCommit + R"(", "files": {}})"},
        {"commit not text", R"({"id": "org/m1", "revision": "main", "commit": 7, "files": []})"},
        {"short commit", listing("", "0123abc")},
        {"commit not hex", listing("", std::string(39, 'a') + "g")},
        {"a file not an object", listing("\"config.json\"")},
        {"path missing", listing(R"({"size": 1})")},
        {"path not text", listing(file("42"))},
        {"size missing", listing(R"({"path": "a"})")},
        {"size as text", listing(file(R"("a")", "\"10\""))},
        {"negative size", listing(file(R"("a")", "-1"))},
        {"fractional size", listing(file(R"("a")", "1.5"))},
        {"size beyond any file system", listing(file(R"("a")", "18446744073709551615"))},
        {"size as a huge float", listing(file(R"("a")", "1e30"))},
        {"digest too short", listing(file(R"("a")", "1", "\"abc\""))},
        {"digest not hex", listing(file(R"("a")", "1", "\"" + std::string(63, 'a') + "z\""))},
        {"digest a number", listing(file(R"("a")", "1", "12"))},
    };
    for (const Case& c : cases) {
        try {
            parse_model_listing(c.text);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ListingError& e) {
            EXPECT_THAT(e.what(), HasSubstr("模型文件列表无法使用")) << c.what;
            EXPECT_THAT(e.what(), HasSubstr(c.says)) << c.what;
        }
    }
}

TEST(ModelListing, ANameThatIsAlsoAnotherFilesFolderRefusesTheFileOnly) {
    const ModelListing parsed = parse_model_listing(
        listing(file(R"("onnx")") + "," + file(R"("onnx/model.onnx")") + "," + file(R"("onnx/sub/x")") + "," +
                file(R"("onnx/sub")") + "," + file(R"("onnxruntime.txt")")));

    ASSERT_EQ(parsed.files.size(), 3u);
    EXPECT_EQ(parsed.files[0].path, "onnx/model.onnx");
    EXPECT_EQ(parsed.files[1].path, "onnx/sub/x");
    EXPECT_EQ(parsed.files[2].path, "onnxruntime.txt") << "a name that merely starts alike";
    ASSERT_EQ(parsed.refused.size(), 2u);
    EXPECT_EQ(parsed.refused[0].path, "onnx");
    EXPECT_THAT(parsed.refused[0].reason, HasSubstr("同一个名称不能既是文件又是文件夹"));
    EXPECT_EQ(parsed.refused[1].path, "onnx/sub");
}

TEST(ModelListing, AnUnsafeOrRepeatedPathRefusesThatFileOnly) {
    const std::pair<const char*, const char*> unsafe[] = {
        {R"("/etc/passwd")", "绝对路径"},
        {R"("../outside")", ".."},
        {R"("a/../../outside")", ".."},
        {R"("a/..")", ".."},
        {R"("./a")", "."},
        {R"("a//b")", "空的部分"},
        {R"("a/")", "空的部分"},
        {R"("")", "为空"},
        {R"("a\\b")", "反斜杠"},
        {R"("..\\outside")", "反斜杠"},
        {R"("a\u0000b")", "控制字符"},
        {R"("a\nb")", "控制字符"},
        {R"("a\u001b[2Jb")", "控制字符"},
        {R"("a\u007fb")", "控制字符"},
        {R"("config.json")", "重复"},
    };
    // Listed first, this entry is accepted, which makes the "config.json" at the end of `unsafe`
    // the repeat. The good file added after the bad ones shows that parsing goes on past a
    // refusal.
    std::string files = file(R"("config.json")");
    for (const auto& [path, reason] : unsafe) files += "," + file(path);
    files += "," + file(R"("onnx/model.onnx")");

    const ModelListing parsed = parse_model_listing(listing(files));

    ASSERT_EQ(parsed.files.size(), 2u);
    EXPECT_EQ(parsed.files[0].path, "config.json");
    EXPECT_EQ(parsed.files[1].path, "onnx/model.onnx");
    // Refusals are expected in listing order, one for each entry, so the loop can pair them by
    // index; the count is asserted first to keep that index in range.
    ASSERT_EQ(parsed.refused.size(), std::size(unsafe));
    for (size_t i = 0; i < std::size(unsafe); ++i) {
        EXPECT_THAT(parsed.refused[i].reason, HasSubstr(unsafe[i].second)) << unsafe[i].first;
        EXPECT_EQ(parsed.refused[i].path.find('\x1b'), std::string::npos) << "shown without control characters";
    }
}

}  // namespace
