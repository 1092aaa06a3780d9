#include "cli/json_events.h"

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

namespace {

json text_or_null(const std::string& text) { return text.empty() ? json() : json(text); }

json file_fields(const FileReport& file, const char* event) {
    json out = {{"event", event},
                {"path", text_or_null(file.path)},
                {"address", text_or_null(file.address)},
                {"size", file.size ? json(*file.size) : json()}};
    if (file.line > 0) out["line"] = file.line;
    return out;
}

// One line, whatever a path holds: bytes that are no UTF-8 become U+FFFD.
std::string dumped(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

const char* outcome_word(DownloadEnd end) {
    switch (end) {
        case DownloadEnd::completed: return "completed";
        case DownloadEnd::verified: return "verified";
        case DownloadEnd::up_to_date: return "up_to_date";
        case DownloadEnd::failed: return "failed";
        case DownloadEnd::stopped: return "stopped";
        case DownloadEnd::paused: return "paused";
    }
    return "failed";
}

std::string start_record(const FileReport& file) { return dumped(file_fields(file, "start")); }

std::string end_record(const FileReport& file) {
    json out = file_fields(file, "end");
    out["sha256"] = text_or_null(file.sha256);
    out["outcome"] = file.outcome;
    out["reason"] = text_or_null(file.reason);
    out["exit_class"] = file.exit_class;
    return dumped(out);
}

std::string plan_record(const FileReport& file, const std::string& action) {
    json out = file_fields(file, "plan");
    out["sha256"] = text_or_null(file.sha256);
    out["action"] = action;
    out["reason"] = text_or_null(file.reason);
    return dumped(out);
}

std::string run_end_record(const RunReport& run) {
    const json out = {{"event", "run_end"},       {"files", run.files},   {"completed", run.completed},
                      {"failed", run.failed},     {"unusable", run.unusable}, {"exit_status", run.exit_status},
                      {"interrupted", run.signal != 0}};
    return dumped(out);
}
