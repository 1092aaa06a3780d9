// Shell patterns choose a model's files: a pattern without "/" looks at the
// name in any folder, one with "/" at the whole path.
#include <gtest/gtest.h>

#include "session/file_patterns.h"

namespace {

// The order matters, because chosen() keeps it and the vectors are compared element by element.
// Both config.json and model.onnx occur in more than one folder, which separates matching by name
// from matching by path.
const std::vector<std::string> kFiles = {
    "config.json", "tokenizer.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
    "onnx/model.onnx", "onnx/config.json", "onnx/fp16/model.onnx", "README.md",
};

std::vector<std::string> chosen(const FilePatterns& patterns) {
    std::vector<std::string> out;
    for (const auto& path : kFiles)
        if (patterns.selects(path)) out.push_back(path);
    return out;
}

TEST(FilePatterns, IncludeAndExcludeChooseFilesByNameOrByPath) {
    struct Case {
        const char* what;
        FilePatterns patterns;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"no pattern: everything", {}, kFiles},
        {"a name pattern matches in every folder", {{"*.json"}, {}},
         {"config.json", "tokenizer.json", "onnx/config.json"}},
        {"a path pattern matches the whole path, * crossing folders", {{"onnx/*"}, {}},
         {"onnx/model.onnx", "onnx/config.json", "onnx/fp16/model.onnx"}},
        {"a leading / ties it to the top folder", {{"/config.json"}, {}}, {"config.json"}},
        {"character classes", {{"model-0000[1]-*"}, {}}, {"model-00001-of-00002.safetensors"}},
        {"repeated includes add up", {{"*.md", "tokenizer.*"}, {}}, {"tokenizer.json", "README.md"}},
        {"exclude alone removes from everything", {{}, {"*.safetensors", "onnx/*"}},
         {"config.json", "tokenizer.json", "README.md"}},
        {"exclude wins over include", {{"*.onnx"}, {"*/fp16/*"}}, {"onnx/model.onnx"}},
        {"a name pattern is the whole name", {{"model"}, {}}, {}},
        {"? is one character", {{"README.m?"}, {}}, {"README.md"}},
    };
    for (const Case& c : cases) EXPECT_EQ(chosen(c.patterns), c.files) << c.what;
}

TEST(FilePatterns, TheFilterFieldTakesBlankOrCommaSeparatedPatternsAndBangExcludes) {
    const FilePatterns patterns = parse_filter_text("  *.json, onnx/*  !*/fp16/*  ! ");
    EXPECT_EQ(patterns.include, (std::vector<std::string>{"*.json", "onnx/*"}));
    EXPECT_EQ(patterns.exclude, (std::vector<std::string>{"*/fp16/*"}));
    EXPECT_TRUE(parse_filter_text(" , ").empty());
}

}  // namespace
