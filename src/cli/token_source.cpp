/*
 * Picks the run's token from the file or else the environment, and puts either through the same
 * cleaning and checks, with `source` naming the origin in errors.
 */
#include "cli/token_source.h"

#include <cstdlib>
#include <stdexcept>

#include "cli/file_text.h"
#include "downloader/http/access_token.h"

std::optional<std::string> token_for_run(const std::string& token_file) {
    std::string text;
    std::string source;
    if (!token_file.empty()) {
        const FileText file = read_file_text(token_file);
        if (!file.text) throw std::runtime_error("无法读取访问令牌文件 " + token_file + ": " + file.problem);
        // Without a newline, find gives npos and substr takes the whole text.
        text = file.text->substr(0, file.text->find('\n'));
        source = "访问令牌文件 " + token_file + " 的第一行";
    } else if (const char* env = std::getenv("QUORLIN_TOKEN")) {
        text = env;
        // A space only between the variable's name and the Chinese after it.
        source = "环境变量 QUORLIN_TOKEN ";
    } else {
        return std::nullopt;
    }
    const auto token = clean_access_token(text);
    if (!token) throw std::runtime_error(source + "含有空格或控制字符，不是可用的访问令牌");
    // A variable set to nothing ends here, not in nullopt.
    if (token->empty()) throw std::runtime_error(source + "是空的");
    return token;
}
