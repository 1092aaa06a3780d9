/*
 * Turns folder texts into absolute, lexically normalised paths, which serve both as the form
 * records keep and as the first comparison between two folders, and numbers a file name until a
 * free one is found. Nothing here creates or changes a file.
 */
#include "config_manager/own_files.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

fs::path normal_folder(const std::string& folder) {
    std::error_code error;
    fs::path path = fs::absolute(folder.empty() ? "." : folder, error).lexically_normal();
    // "a/b/" normalises to a path with an empty last part; its parent "a/b" equals the other
    // spelling. The root stays as it is.
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path;
}

}  // namespace

std::string record_folder(const std::string& folder) { return normal_folder(folder).string(); }

bool is_same_folder(const std::string& a, const std::string& b) {
    // Text first, so folders that do not exist yet can still match; only the disk can see through
    // links.
    if (normal_folder(a) == normal_folder(b)) return true;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

std::string free_file_name(const std::string& folder, const std::string& filename,
                           const std::function<bool(const std::string&)>& taken) {
    // The extension is what follows the last dot, unless the name starts
    // with its only dot (".env" has none).
    // ("a.b/c" has none either: the dot is in a folder's name.)
    const auto slash = filename.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = filename.rfind('.');
    // "a.tar.gz" splits at its last dot and gives "a.tar (1).gz".
    const bool has_extension = dot != std::string::npos && dot > base;
    const std::string stem = has_extension ? filename.substr(0, dot) : filename;
    const std::string extension = has_extension ? filename.substr(dot) : "";
    for (int n = 1;; ++n) {
        const std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
        std::error_code error;
        // The link itself is looked at, so a dangling link counts as taken.
        const bool exists = fs::exists(fs::symlink_status(fs::path(folder) / candidate, error));
        if (!exists && !(taken && taken(candidate))) return candidate;
    }
}
