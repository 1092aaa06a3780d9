#pragma once

#include <string>
#include <vector>

// Which files of a model the user wants, as shell patterns ("*.json",
// "onnx/*", "model-0000[1-2]-*"), the same in quorlin-dl's --include and
// --exclude and in the window's filter field.
//
// A pattern without "/" is matched against a file's name in any folder
// ("*.json" takes "config.json" and "onnx/config.json"); one with "/" against
// the whole path, where "*" also crosses "/" ("onnx/*" takes all of onnx/),
// and a leading "/" ties it to the model's top folder ("/config.json").
struct FilePatterns {
    std::vector<std::string> include;  // empty: every file
    std::vector<std::string> exclude;

    bool empty() const { return include.empty() && exclude.empty(); }
    // Included (by one pattern, or because there are none) and not excluded.
    bool selects(const std::string& path) const;
};

bool pattern_matches(const std::string& pattern, const std::string& path);

// The window's filter field: patterns separated by blanks or commas, a
// leading "!" making one an exclusion ("*.safetensors !*fp16*").
FilePatterns parse_filter_text(const std::string& text);
