#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DownloadTask;

// Everything quorlin-dl writes while files download. On a terminal the live
// lines are redrawn in place at most twice a second, and other lines scroll
// above them: a run of several files has an overall line first (files done
// of all, bytes, speed, remaining time), then one line per running file, as
// many as the terminal has rows for, and one line summing up the running
// files that did not fit. Elsewhere (a pipe, a file, TERM=dumb) a plain line
// per running file every 10 s and no carriage return at all. Any thread may
// call any method; one lock keeps lines whole.
class ProgressPrinter {
public:
    enum class Mode { terminal, plain, quiet };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Write = std::function<void(int fd, const std::string& bytes)>;
    using Columns = std::function<int()>;
    using Rows = std::function<int()>;

    // The run as a whole, for the overall line; read at each redraw.
    struct Overall {
        size_t files = 0;          // in the run
        size_t files_done = 0;     // ended, whatever way
        std::int64_t bytes_done = 0;   // of the files ended
        std::int64_t bytes_total = -1;  // of every file; -1 while any size is unknown
    };
    using OverallFigures = std::function<Overall()>;

    static constexpr auto kTerminalInterval = std::chrono::milliseconds(500);
    static constexpr auto kPlainInterval = std::chrono::seconds(10);

    // Terminal when standard output is one (and TERM is not "dumb").
    static Mode mode_for_stdout(bool quiet);

    explicit ProgressPrinter(Mode mode, Write write = {}, Clock clock = {}, Columns columns = {}, Rows rows = {});

    // A run of several files: the figures of its overall line.
    void set_overall(OverallFigures figures);

    // The file is being worked on / no longer is.
    void add(std::shared_ptr<const DownloadTask> task);
    void remove(const DownloadTask& task);

    // "{filename}: {text}"; a text repeated for the same file shows once.
    // A file not yet shown is from now on.
    void status(const std::shared_ptr<const DownloadTask>& task, const std::string& text);
    // A line of its own, above the progress lines. Nothing in quiet mode.
    void note(const std::string& line);
    // To standard error, in every mode.
    void error(const std::string& line);
    // To standard output, in every mode: results the user asked for.
    void result(const std::string& line);
    // A line for scripts (--json), to standard output as it is.
    void record(const std::string& line);

    // Called often by the main loop; draws when the interval has passed.
    void tick();
    // Takes the progress lines off the screen for good.
    void clear();

    // "name: 45.2%  1.20 MB / 2.65 MB  3.21 MB/s  剩余: 5s", the plain form.
    static std::string plain_line(const DownloadTask& task);
    // Terminal columns a text takes (CJK characters two), for tables.
    static int columns(const std::string& text);

private:
    struct Active {
        std::shared_ptr<const DownloadTask> task;
        std::string last_status;
    };

    std::string terminal_line(const Active& active, int columns) const;
    // The lines drawn in place, fitting `rows`.
    std::vector<std::string> live_lines(int columns, int rows) const;
    // Erases the drawn lines, appends `above` (whole lines), draws again.
    void redraw_locked(const std::string& above, int fd = 1);
    void write_locked(int fd, const std::string& bytes);

    const Mode mode_;
    Write write_;
    Clock clock_;
    Columns columns_;
    Rows rows_;
    OverallFigures overall_;

    std::mutex mutex_;
    std::vector<Active> active_;
    std::vector<int> drawn_widths_;  // the columns each drawn progress line takes
    bool cleared_ = false;
    std::chrono::steady_clock::time_point last_draw_;
};
