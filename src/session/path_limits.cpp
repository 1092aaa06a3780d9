#include "session/path_limits.h"

#include <climits>
#include <string_view>

#include "common/text.h"

namespace {

// What the download writes beside the name before it takes it.
constexpr std::string_view kPartSuffix = ".part";

}  // namespace

std::string unholdable_path_reason(const std::string& path) {
    // PATH_MAX counts the terminating NUL.
    const size_t longest_path = PATH_MAX - 1;
    if (path.size() + kPartSuffix.size() > longest_path) {
        return "路径太长（" + std::to_string(path.size()) + " 字节），系统最多接受 " +
               std::to_string(longest_path - kPartSuffix.size()) + " 字节，无法保存";
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view name(path.data() + start, end - start);
        const bool last = end == path.size();
        const size_t longest = last ? NAME_MAX - kPartSuffix.size() : NAME_MAX;
        if (name.size() > longest) {
            return "路径中的名称太长（" + std::to_string(name.size()) + " 字节），文件系统最多接受 " +
                   std::to_string(longest) + " 字节，无法保存: " + quorlin::shortened(std::string(name));
        }
        start = end + 1;
    }
    return "";
}
