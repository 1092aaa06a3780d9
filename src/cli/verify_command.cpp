// quorlin-dl --verify: the finished files read again against the ledger.
#include <filesystem>

#include "cli/cli_options.h"
#include "cli/download_runner.h"
#include "cli/exit_status.h"
#include "cli/progress_printer.h"
#include "config_manager/config_manager.h"
#include "session/file_check.h"
#include "session/ledger_import.h"

namespace fs = std::filesystem;

int DownloadRunner::_verify(const CliOptions& options) {
    std::error_code error;
    const std::string given = options.folder.empty() ? config_.download_path_setting() : options.folder;
    const std::string folder = fs::absolute(given, error).lexically_normal().string();
    std::string warning;
    const auto ledger = open_ledger(config_, warning);
    if (!warning.empty()) printer_.error(warning);
    const auto keep_going = [this] {
        std::lock_guard lock(mutex_);
        return interrupt_signal_ == 0;
    };
    const std::vector<CheckedFile> files = check_finished_files(*ledger, folder, keep_going);
    {
        std::lock_guard lock(mutex_);
        if (interrupt_signal_ != 0) return interrupted_status(interrupt_signal_);
    }
    size_t whole = 0, unchecked = 0, bad = 0;
    for (const CheckedFile& file : files) {
        switch (file.check) {
            case FileCheck::whole: ++whole; break;
            case FileCheck::unchecked: ++unchecked; break;
            case FileCheck::changed:
            case FileCheck::damaged:
            case FileCheck::missing:
                ++bad;
                printer_.error(std::string(file_check_text(file.check)) + ": " + file.row.path);
                break;
        }
    }
    printer_.note("校验了 " + folder + " 中的 " + std::to_string(files.size()) + " 个文件: 完好 " + std::to_string(whole) +
                  " 个，没有 SHA-256 可比对 " + std::to_string(unchecked) + " 个，有问题 " + std::to_string(bad) + " 个");
    if (bad == 0) return exit_status::success;
    if (!options.overwrite) {
        printer_.error("要重新下载有问题的文件，请加 --overwrite");
        return exit_status::checksum;
    }
    for (const CheckedFile& file : files) {
        if (!is_bad(file.check)) continue;
        const std::string key = fs::path(file.row.path).lexically_relative(folder).string();
        anew_.push_back({file.row.address, folder, key, file.row.sha256_expected, true});
    }
    return -1;
}
