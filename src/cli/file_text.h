#pragma once

#include <optional>
#include <string>

// A file quorlin-dl reads whole (a -i list, a --token-file), or why it could
// not, in words for the user.
struct FileText {
    std::optional<std::string> text;
    std::string problem;  // when there is no text: "文件不存在", ...
};
FileText read_file_text(const std::string& path);

// Why reading a file failed, in Chinese: the common errno values by name,
// any other with its number.
std::string read_problem(int error_number);
