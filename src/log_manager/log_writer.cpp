/*
 * Queues finished log elements under a lock and rewrites the whole file from them on the
 * WriteBehind's thread. `add` fills `incoming_`; `write` moves that into `written_`, which keeps
 * the whole list, and builds the text from it.
 */
#include "log_manager/log_writer.h"

#include "common/atomic_file.h"
#include "common/console.h"

LogWriter::LogWriter(std::string path, WriteFile write_file, std::chrono::milliseconds gather)
    : path_(std::move(path)),
      write_file_(std::move(write_file)),
      behind_(std::make_unique<quorlin::WriteBehind>([this] { write(); }, gather)) {}

std::optional<std::string> LogWriter::default_write(const std::string& path, const std::string& text) {
    return quorlin::write_file_atomically(path, text);
}

// The WriteBehind writes what is pending as it goes.
LogWriter::~LogWriter() { behind_.reset(); }

void LogWriter::add(std::vector<std::string> elements) {
    {
        std::lock_guard lock(mutex_);
        for (auto& element : elements) incoming_.push_back(std::move(element));
    }
    // Asked for after the elements are queued, so the write it leads to finds them.
    behind_->request();
}

void LogWriter::flush() { behind_->flush(); }

void LogWriter::write() {
    {
        std::lock_guard lock(mutex_);
        for (auto& element : incoming_) written_.push_back(std::move(element));
        incoming_.clear();
    }
    // Built and written outside the lock, so `add` does not wait for the disk. After a failed
    // write `written_` still holds everything for the next one.
    const std::string text = file_text();
    if (auto error = write_file_(path_, text)) quorlin::print_line("保存日志失败: " + *error);
}

std::string LogWriter::file_text() const {
    if (written_.empty()) return "[]";
    // An upper bound: two elements of 10 bytes reserve 32 and use 26.
    size_t size = 4;
    for (const auto& element : written_) size += element.size() + 4;
    std::string text;
    text.reserve(size);
    text += "[\n";
    for (size_t i = 0; i < written_.size(); ++i) {
        if (i > 0) text += ",\n";
        text += written_[i];
    }
    text += "\n]";
    return text;
}
