#include "log_manager/log_manager.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/console.h"
#include "common/json_text.h"
#include "common/timestamp.h"
#include "common/unreadable_copy.h"
#include "log_manager/log_writer.h"

using json = nlohmann::ordered_json;

namespace {

// One element of the file's array as it appears inside it, indented one
// level, so the writer only joins elements. JSON text holds no raw line
// break inside a string, so every break starts a new line of layout.
std::string element_text(const json& element) {
    const std::string alone = element.dump(2, ' ', false, json::error_handler_t::replace);
    std::string text = "  ";
    text.reserve(alone.size() + alone.size() / 8);
    for (const char c : alone) {
        text += c;
        if (c == '\n') text += "  ";
    }
    return text;
}

}  // namespace

LogManager::LogManager(std::string log_file, int max_days, Clock clock)
    : log_file_(std::move(log_file)),
      max_days_(max_days),
      logs_(std::make_unique<json>(json::array())),
      clock_(std::move(clock)),
      writer_(std::make_unique<LogWriter>(log_file_)) {
    _load_logs();
    _cleanup_old_logs();
    // The start-up writes finish here: the pruned file is on disk when the
    // window opens, as if they had been written directly.
    writer_->flush();
}

LogManager::~LogManager() = default;

void LogManager::flush() { writer_->flush(); }

void LogManager::_load_logs() {
    std::error_code ec;
    if (!std::filesystem::exists(log_file_, ec) && !ec) return;
    const auto text = quorlin::read_whole_file(log_file_);
    if (text && text->empty()) return;  // nothing in it worth keeping
    keep_unreadable_ = true;
    if (!text) return;
    const auto tamed = quorlin::tame_json_text(*text);
    if (!tamed) return;
    json loaded = json::parse(*tamed, nullptr, /*allow_exceptions=*/false);
    if (loaded.is_discarded() || !loaded.is_array()) return;
    keep_unreadable_ = false;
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

// Hands the entries the writer does not have yet over and asks for a write.
void LogManager::_save_logs() {
    if (keep_unreadable_ && !_keep_unreadable_file()) return;
    std::vector<std::string> elements;
    elements.reserve(logs_->size() - handed_over_);
    for (size_t i = handed_over_; i < logs_->size(); ++i) elements.push_back(element_text((*logs_)[i]));
    handed_over_ = logs_->size();
    writer_->add(std::move(elements));
}

// Runs once, on this thread, before the first write would replace the file.
bool LogManager::_keep_unreadable_file() {
    std::string error;
    const auto copy = quorlin::keep_unreadable_copy(log_file_, error);
    if (!copy) {
        quorlin::print_line("保存日志失败: 无法另存无法读取的原日志文件: " + error);
        return false;
    }
    keep_unreadable_ = false;
    const std::string line = "日志文件无法读取，原文件已另存为: " + *copy;
    quorlin::print_line(line);
    json entry = json::object();
    entry["timestamp"] = quorlin::format_timestamp(clock_());
    entry["message"] = line;
    entry["category"] = "system";
    logs_->insert(logs_->begin() + static_cast<std::ptrdiff_t>(handed_over_), std::move(entry));
    return true;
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
