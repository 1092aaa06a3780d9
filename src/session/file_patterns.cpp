/*
 * Decides which paths are wanted by shell patterns. parse_filter_text sorts typed words into
 * includes and excludes, and selects asks pattern_matches about each until one decides.
 */
#include "session/file_patterns.h"

#include <algorithm>
#include <fnmatch.h>

bool pattern_matches(const std::string& pattern_in, const std::string& path) {
    if (pattern_in.empty()) return false;
    if (pattern_in.find('/') == std::string::npos) {
        const auto slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // A pattern that fnmatch cannot process returns nonzero too and counts as no match.
        return ::fnmatch(pattern_in.c_str(), name.c_str(), 0) == 0;
    }
    // "/config.json" becomes "config.json" and is matched against the whole path, so
    // "onnx/config.json" fails.
    const std::string pattern = pattern_in.front() == '/' ? pattern_in.substr(1) : pattern_in;
    return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

bool FilePatterns::selects(const std::string& path) const {
    const auto matches = [&](const std::string& pattern) { return pattern_matches(pattern, path); };
    if (!include.empty() && std::none_of(include.begin(), include.end(), matches)) return false;
    // An exclusion wins over any include.
    return std::none_of(exclude.begin(), exclude.end(), matches);
}

FilePatterns parse_filter_text(const std::string& text) {
    FilePatterns patterns;
    std::string word;
    const auto flush = [&] {
        // Empty words arise between adjacent separators, as in ", "; a lone "!" excludes nothing.
        if (word.empty() || word == "!") {
            word.clear();
            return;
        }
        if (word.front() == '!') patterns.exclude.push_back(word.substr(1));
        else patterns.include.push_back(word);
        word.clear();
    };
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r') flush();
        else word += c;
    }
    // The last word has no separator after it.
    flush();
    return patterns;
}
