#pragma once

#include <mutex>
#include <string>

#include "log_manager/log_manager.h"

// The shared event log file, safe to append to from the worker threads: the
// window funnels its lines through the UI thread, here a lock does.
class EventLog {
public:
    void add(const std::string& message);
    // Returns once every line added so far is written; for an exit that
    // skips the destructors.
    void flush();

private:
    std::mutex mutex_;
    LogManager log_manager_;
};
