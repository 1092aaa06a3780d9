#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Writes the event log file on a thread of its own, so a week of entries
// never costs the window a whole-file rewrite per line. Entries arrive as
// finished JSON text (one element of the file's array each); every write
// puts the newest complete list on disk, so lines that arrive while a write
// is under way are taken up together by the next one.
// Threads: `add` and `flush` are called by the log's owner (the UI thread);
// everything else runs on the writer thread.
class LogWriter {
public:
    // Gives nullopt on success, else the failure's message. Tests replace it
    // to hold a write open and watch what arrives meanwhile.
    using WriteFile = std::function<std::optional<std::string>(const std::string& path, const std::string& text)>;

    explicit LogWriter(std::string path, WriteFile write_file = default_write);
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
    void run();
    std::string file_text() const;

    const std::string path_;
    const WriteFile write_file_;
    std::vector<std::string> written_;  // writer thread only

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::string> incoming_;
    std::uint64_t requested_ = 0;
    std::uint64_t finished_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
