/*
 * Runs appends and flushes under one mutex, so threads take turns.
 */
#include "cli/event_log.h"

void EventLog::add(const std::string& message) {
    std::lock_guard lock(mutex_);
    log_manager_.add_log(message);
}

void EventLog::flush() {
    std::lock_guard lock(mutex_);
    log_manager_.flush();
}
