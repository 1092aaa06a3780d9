#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/timestamp.h"

// The event log file. Not thread-safe by design: only the UI thread calls it,
// and workers hand their lines to that thread first.
class LogManager {
public:
    using Clock = std::function<quorlin::LocalDateTime()>;

    explicit LogManager(std::string log_file = "quorlin_downloader.log", int max_days = 7,
                        Clock clock = quorlin::local_now);
    ~LogManager();
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    void add_log(const std::string& message, const std::string& category = "info");
    std::string get_all_logs_text() const;

private:
    void _load_logs();
    void _save_logs();
    void _cleanup_old_logs();

    std::string log_file_;
    int max_days_;
    std::unique_ptr<nlohmann::ordered_json> logs_;
    Clock clock_;
};
