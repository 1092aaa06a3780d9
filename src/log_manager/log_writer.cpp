#include "log_manager/log_writer.h"

#include "common/atomic_file.h"
#include "common/console.h"

LogWriter::LogWriter(std::string path, WriteFile write_file)
    : path_(std::move(path)), write_file_(std::move(write_file)), thread_([this] { run(); }) {}

std::optional<std::string> LogWriter::default_write(const std::string& path, const std::string& text) {
    return quorlin::write_file_atomically(path, text);
}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogWriter::add(std::vector<std::string> elements) {
    {
        std::lock_guard lock(mutex_);
        for (auto& element : elements) incoming_.push_back(std::move(element));
        ++requested_;
    }
    wake_.notify_one();
}

void LogWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = requested_;
    done_.wait(lock, [&] { return finished_ >= target; });
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || finished_ < requested_; });
        if (finished_ == requested_) break;  // stopping with nothing pending
        const std::uint64_t taking = requested_;
        for (auto& element : incoming_) written_.push_back(std::move(element));
        incoming_.clear();
        lock.unlock();

        const std::string text = file_text();
        if (auto error = write_file_(path_, text)) quorlin::print_line("保存日志失败: " + *error);

        lock.lock();
        finished_ = taking;
        done_.notify_all();
    }
}

std::string LogWriter::file_text() const {
    if (written_.empty()) return "[]";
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
