#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/timestamp.h"

class LogWriter;

// The event log. Not thread-safe by design: only the UI thread calls it, and
// workers hand their lines to that thread first. The file itself is written
// by a LogWriter thread; the constructor returns with the file as pruned.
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
    // Returns once every line added so far is on disk (or its write failed).
    // The destructor does the same; call this where it will not run.
    void flush();

private:
    void _load_logs();
    void _save_logs();
    void _cleanup_old_logs();
    bool _keep_unreadable_file();

    std::string log_file_;
    int max_days_;
    std::unique_ptr<nlohmann::ordered_json> logs_;
    Clock clock_;
    // The file existed but could not be read: nothing reaches the writer
    // until a copy of it is kept.
    bool keep_unreadable_ = false;
    size_t handed_over_ = 0;  // entries of `logs_` the writer has
    std::unique_ptr<LogWriter> writer_;
};
