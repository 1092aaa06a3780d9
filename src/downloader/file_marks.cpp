/*
 * Takes away or gives back a file's write permission through one shared helper, which returns true
 * only when the change went through.
 */
#include "downloader/file_marks.h"

#include <filesystem>

#include "common/console.h"

namespace fs = std::filesystem;

namespace {

bool change_write_bits(const std::string& filepath, fs::perms bits, fs::perm_options how, const char* failure) {
    // A missing file also ends here, with false and no printed line.
    std::error_code ec;
    // Only a regular file is marked: a symlink's target is not ours to change.
    if (!fs::is_regular_file(fs::symlink_status(filepath, ec))) return false;
    fs::permissions(filepath, bits, how, ec);
    if (ec) {
        quorlin::print_line(std::string(failure) + ec.message());
        return false;
    }
    return true;
}

}  // namespace

bool set_file_readonly(const std::string& filepath) {
    return change_write_bits(filepath, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                             fs::perm_options::remove, "设置只读失败: ");
}

// Only the owner's bit returns: 0664 made read-only is 0444, and becomes 0644 here.
bool set_file_writable(const std::string& filepath) {
    return change_write_bits(filepath, fs::perms::owner_write, fs::perm_options::add, "设置可写失败: ");
}
