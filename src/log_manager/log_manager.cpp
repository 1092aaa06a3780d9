#include "log_manager/log_manager.h"

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/console.h"
#include "common/timestamp.h"

using json = nlohmann::ordered_json;

LogManager::LogManager(std::string log_file, int max_days, Clock clock)
    : log_file_(std::move(log_file)),
      max_days_(max_days),
      logs_(std::make_unique<json>(json::array())),
      clock_(std::move(clock)) {
    _load_logs();
    _cleanup_old_logs();
}

LogManager::~LogManager() = default;

void LogManager::_load_logs() {
    const auto text = quorlin::read_whole_file(log_file_);
    if (!text) return;
    json loaded = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (loaded.is_discarded() || !loaded.is_array()) return;
    *logs_ = std::move(loaded);
}

void LogManager::_cleanup_old_logs() {
    if (logs_->empty()) return;
    const quorlin::LocalDateTime cutoff = quorlin::days_before(clock_(), max_days_);
    json kept = json::array();
    for (const auto& entry : *logs_) {
        if (!entry.is_object()) {
            kept.push_back(entry);
            continue;
        }
        auto ts = entry.find("timestamp");
        if (ts == entry.end() || ts->is_null() || (ts->is_string() && ts->get_ref<const std::string&>().empty()))
            continue;
        // Whatever cannot be read as a local time is kept: dropping an entry
        // needs proof that it is old.
        if (ts->is_string()) {
            const auto parsed = quorlin::parse_timestamp(ts->get_ref<const std::string&>());
            if (parsed && !parsed->has_zone && parsed->time < cutoff) continue;
        }
        kept.push_back(entry);
    }
    const size_t removed = logs_->size() - kept.size();
    *logs_ = std::move(kept);
    _save_logs();
    if (removed > 0) {
        add_log("系统自动清理了 " + std::to_string(removed) + " 条超过 " + std::to_string(max_days_) + " 天的日志记录",
                "system");
    }
}

void LogManager::add_log(const std::string& message, const std::string& category) {
    json entry = json::object();
    entry["timestamp"] = quorlin::format_timestamp(clock_());
    entry["message"] = message;
    entry["category"] = category;
    logs_->push_back(std::move(entry));
    _save_logs();
}

void LogManager::_save_logs() {
    const std::string text = logs_->dump(2, ' ', false, json::error_handler_t::replace);
    if (auto error = quorlin::write_file_atomically(log_file_, text)) quorlin::print_line("保存日志失败: " + *error);
}

std::string LogManager::get_all_logs_text() const {
    std::string out;
    bool first = true;
    for (const auto& entry : *logs_) {
        // Elements that are not entries at all have nothing to show.
        if (!entry.is_object()) continue;
        std::string time;
        if (auto ts = entry.find("timestamp"); ts != entry.end()) {
            if (ts->is_string()) {
                const std::string& text = ts->get_ref<const std::string&>();
                const auto parsed = quorlin::parse_timestamp(text);
                time = parsed ? quorlin::format_seconds(parsed->time) : text;
            } else if (!ts->is_null()) {
                time = ts->dump();
            }
        }
        std::string message;
        if (auto msg = entry.find("message"); msg != entry.end()) {
            message = msg->is_string() ? msg->get<std::string>() : (msg->is_null() ? "" : msg->dump());
        }
        if (!first) out += '\n';
        first = false;
        out += "[" + time + "] " + message;
    }
    return out;
}
