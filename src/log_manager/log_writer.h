#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "common/write_behind.h"

// Writes the event log file on a thread of its own (a WriteBehind), so a
// week of entries never costs the window a whole-file rewrite per line, and
// a burst of lines costs one write. Entries arrive as finished JSON text
// (one element of the file's array each); every write puts the newest
// complete list on disk.
// Threads: `add` and `flush` are called by the log's owner (the UI thread);
// the write runs on the writer's thread.
class LogWriter {
public:
    // Gives nullopt on success, else the failure's message. Tests replace it
    // to hold a write open and watch what arrives meanwhile.
    using WriteFile = std::function<std::optional<std::string>(const std::string& path, const std::string& text)>;

    static constexpr std::chrono::milliseconds kGather{250};

    explicit LogWriter(std::string path, WriteFile write_file = default_write,
                       std::chrono::milliseconds gather = kGather);
    // Writes what is still pending, then stops the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Appends the elements and asks for a write, also when `elements` is
    // empty (the list as it stands is written again).
    void add(std::vector<std::string> elements);
    // Returns once everything added so far has been written, or its write
    // has failed (which has printed its line).
    void flush();

    static std::optional<std::string> default_write(const std::string& path, const std::string& text);

private:
    void write();
    std::string file_text() const;

    const std::string path_;
    const WriteFile write_file_;
    std::vector<std::string> written_;  // writer thread only

    std::mutex mutex_;
    std::vector<std::string> incoming_;
    std::unique_ptr<quorlin::WriteBehind> behind_;  // last: its thread reads the members above
};
