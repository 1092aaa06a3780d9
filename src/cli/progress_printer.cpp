#include "cli/progress_printer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <utility>
#include <unistd.h>

#include "common/display_format.h"
#include "common/safe_text.h"
#include "downloader/download_task.h"

using quorlin::format_size;
using quorlin::format_speed;
using quorlin::format_time;

namespace {

void write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed terminal must not stop the downloads
        done += static_cast<size_t>(n);
    }
}

int stdout_columns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

int stdout_rows() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

// Columns a code point takes on a terminal: CJK and other wide characters
// two, combining marks none. Close enough to wcwidth for file names, and
// independent of the locale the program was started in.
int code_point_width(char32_t c) {
    if (c == 0 || (c >= 0x300 && c <= 0x36F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// The longest prefix of `text` that fits in `width` columns, whole
// characters only, and the columns it takes.
std::pair<std::string, int> fit(const std::string& text, int width) {
    int used = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        if (i + length > text.size()) length = 1;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const int w = code_point_width(c);
        if (used + w > width) break;
        used += w;
        i += length;
    }
    return {text.substr(0, i), used};
}

int columns_of(const std::string& text) { return fit(text, 1 << 30).second; }

// "  100.0%  1023.99 MB / 1023.99 MB  1023.99 MB/s  剩余: 999h 59m" at most.
constexpr int kFieldsWidth = 8 + 25 + 14 + 16;
constexpr int kMinNameWidth = 12;

std::string pad_left(const std::string& text, int width) {
    return std::string(static_cast<size_t>(std::max(0, width - columns_of(text))), ' ') + text;
}

std::string percent(const DownloadTask& task) {
    const std::int64_t total = task.total_size;
    if (total <= 0) return "?";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f%%",
                  std::clamp(static_cast<double>(task.downloaded_size) / static_cast<double>(total) * 100.0, 0.0, 100.0));
    return buffer;
}

std::string sizes(const DownloadTask& task) {
    const std::int64_t total = task.total_size;
    return format_size(task.downloaded_size) + " / " + (total > 0 ? format_size(total) : "?");
}

std::string remaining(const DownloadTask& task) {
    const double eta = task.eta;
    return eta > 0 ? "剩余: " + format_time(eta) : "--";
}

}  // namespace

ProgressPrinter::Mode ProgressPrinter::mode_for_stdout(bool quiet) {
    if (quiet) return Mode::quiet;
    const char* term = std::getenv("TERM");
    if (::isatty(STDOUT_FILENO) && !(term && std::strcmp(term, "dumb") == 0)) return Mode::terminal;
    return Mode::plain;
}

ProgressPrinter::ProgressPrinter(Mode mode, Write write, Clock clock, Columns columns, Rows rows)
    : mode_(mode),
      write_(write ? std::move(write) : Write(write_all)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      columns_(columns ? std::move(columns) : Columns(stdout_columns)),
      rows_(rows ? std::move(rows) : Rows(stdout_rows)),
      last_draw_(clock_()) {}

void ProgressPrinter::set_overall(OverallFigures figures) {
    std::lock_guard lock(mutex_);
    overall_ = std::move(figures);
}

void ProgressPrinter::add(std::shared_ptr<const DownloadTask> task) {
    std::lock_guard lock(mutex_);
    active_.push_back({std::move(task), {}});
}

void ProgressPrinter::remove(const DownloadTask& task) {
    std::lock_guard lock(mutex_);
    std::erase_if(active_, [&](const Active& a) { return a.task.get() == &task; });
    if (mode_ == Mode::terminal) redraw_locked("");
}

void ProgressPrinter::status(const std::shared_ptr<const DownloadTask>& task, const std::string& text) {
    std::lock_guard lock(mutex_);
    const auto known = std::find_if(active_.begin(), active_.end(), [&](const Active& a) { return a.task == task; });
    if (known == active_.end()) {
        active_.push_back({task, text});
    } else {
        if (known->last_status == text) return;
        known->last_status = text;
    }
    if (mode_ == Mode::quiet) return;
    redraw_locked(quorlin::without_control_chars(task->filename + ": " + text, true) + "\n");
}

void ProgressPrinter::note(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::quiet) return;
    redraw_locked(quorlin::without_control_chars(line, true) + "\n");
}

void ProgressPrinter::error(const std::string& line) {
    std::lock_guard lock(mutex_);
    redraw_locked(quorlin::without_control_chars(line, true) + "\n", 2);
}

void ProgressPrinter::result(const std::string& line) {
    std::lock_guard lock(mutex_);
    redraw_locked(quorlin::without_control_chars(line, true) + "\n");
}

void ProgressPrinter::record(const std::string& line) {
    std::lock_guard lock(mutex_);
    redraw_locked(line + "\n");
}

void ProgressPrinter::tick() {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (mode_ == Mode::terminal && now - last_draw_ >= kTerminalInterval) {
        redraw_locked("");
    } else if (mode_ == Mode::plain && now - last_draw_ >= kPlainInterval) {
        std::string lines;
        for (const Active& active : active_) {
            if (active.task->status == TaskStatus::downloading) lines += plain_line(*active.task) + "\n";
        }
        write_locked(1, lines);
        last_draw_ = now;
    }
}

void ProgressPrinter::clear() {
    std::lock_guard lock(mutex_);
    cleared_ = true;
    redraw_locked("");
}

std::string ProgressPrinter::plain_line(const DownloadTask& task) {
    return task.filename + ": " + percent(task) + "  " + sizes(task) + "  " + format_speed(task.speed) + "  " +
           remaining(task);
}

std::string ProgressPrinter::terminal_line(const Active& active, int columns) const {
    const DownloadTask& task = *active.task;
    // The name column has the same width on every line, so the numbers line
    // up. Three columns stay free at the end: the terminal echoes "^C" at the
    // cursor, and a line that then wraps would throw the cursor-up count off.
    const int width = columns - 3;
    // Each field at a fixed width, so the numbers stay in place from one
    // redraw to the next. A narrow terminal loses whole fields from the right
    // rather than half a number.
    std::vector<std::pair<std::string, int>> fields;
    int fields_width = kFieldsWidth;
    if (task.status == TaskStatus::downloading) {
        const std::int64_t total = task.total_size;
        fields = {{"  " + pad_left(percent(task), 6), 8},
                  {"  " + pad_left(format_size(task.downloaded_size), 10) + " / " +
                       pad_left(total > 0 ? format_size(total) : "?", 10), 25},
                  {"  " + pad_left(format_speed(task.speed), 12), 14},
                  {"  " + remaining(task), 16}};
        // The sizes go first: speed and time left say more on a narrow screen.
        for (const size_t drop : {1, 3, 2}) {
            if (kMinNameWidth + fields_width <= width) break;
            fields_width -= fields[drop].second;
            fields[drop] = {"", 0};
        }
    } else {
        fields = {{"  " + (active.last_status.empty() ? std::string("等待中") : active.last_status), 0}};
    }
    // Past the fields, a download's name is what gives way: the percentage
    // stays whole on the narrowest terminal.
    const int name_width = task.status == TaskStatus::downloading ? std::max(0, width - fields_width)
                                                                  : std::max(kMinNameWidth, width - fields_width);
    std::string line;
    if (name_width > 3) {
        std::string name = quorlin::without_control_chars(task.filename);
        if (columns_of(name) > name_width) name = fit(name, name_width - 3).first + "...";
        line = name + std::string(static_cast<size_t>(std::max(0, name_width - columns_of(name))), ' ');
        for (const auto& field : fields) line += field.first;
    } else {
        // Not even "x..." fits: the percentage alone.
        const std::string& percentage = fields.front().first;
        line = percentage.substr(percentage.find_first_not_of(' '));
    }
    if (columns_of(line) > width) line = fit(line, width).first;
    // No padding on the right: "\x1b[J" already cleared what was there.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::vector<std::string> ProgressPrinter::live_lines(int columns, int rows) const {
    // One row stays free: the cursor rests at the end of the last line, and
    // a terminal full to its last row would scroll the first line away.
    const size_t room = static_cast<size_t>(std::max(1, rows - 1));
    const int width = columns - 3;
    std::vector<std::string> lines;
    if (overall_) {
        const Overall run = overall_();
        std::int64_t bytes = run.bytes_done;
        double speed = 0;
        for (const Active& active : active_) {
            bytes += active.task->downloaded_size;
            if (active.task->status == TaskStatus::downloading) speed += active.task->speed;
        }
        std::string line = "总计 " + std::to_string(run.files_done) + "/" + std::to_string(run.files) + " 个文件  " +
                           format_size(bytes) + " / " + (run.bytes_total >= 0 ? format_size(run.bytes_total) : "?") +
                           "  " + format_speed(speed);
        if (run.bytes_total >= 0 && speed > 0)
            line += "  剩余: " + format_time(static_cast<double>(std::max<std::int64_t>(0, run.bytes_total - bytes)) / speed);
        lines.push_back(fit(line, std::max(1, width)).first);
    }
    const size_t files_room = room > lines.size() ? room - lines.size() : 0;
    const size_t shown = active_.size() <= files_room ? active_.size() : (files_room > 0 ? files_room - 1 : 0);
    for (size_t i = 0; i < shown; ++i) lines.push_back(terminal_line(active_[i], columns));
    if (shown < active_.size() && files_room > 0) {
        double speed = 0;
        for (size_t i = shown; i < active_.size(); ++i)
            if (active_[i].task->status == TaskStatus::downloading) speed += active_[i].task->speed;
        const std::string rest = "另有 " + std::to_string(active_.size() - shown) + " 个文件正在下载  " + format_speed(speed);
        lines.push_back(fit(rest, std::max(1, width)).first);
    }
    if (lines.size() > room) lines.resize(room);
    return lines;
}

void ProgressPrinter::redraw_locked(const std::string& above, int fd) {
    if (mode_ != Mode::terminal) {
        write_locked(fd, above);
        return;
    }
    std::string out;
    const int columns = std::max(1, columns_());
    if (!drawn_widths_.empty()) {
        // A terminal made narrower since the last draw wraps the longer lines
        // onto more rows (most terminals rewrap): go up over all of them, or
        // the top of an old line would stay on the screen.
        size_t rows = 0;
        for (const int drawn : drawn_widths_) rows += static_cast<size_t>(std::max(1, (drawn + columns - 1) / columns));
        out += '\r';
        if (rows > 1) out += "\x1b[" + std::to_string(rows - 1) + "A";
        out += "\x1b[J";
    }
    drawn_widths_.clear();
    // A line for standard error still has to come after the erase on the
    // terminal, so both go out in order.
    if (fd != 1) {
        write_locked(1, out);
        write_locked(fd, above);
        out.clear();
    } else {
        out += above;
    }
    if (!cleared_) {
        std::string lines;
        for (const std::string& line : live_lines(columns, rows_())) {
            if (!drawn_widths_.empty()) lines += '\n';
            lines += line;
            drawn_widths_.push_back(columns_of(line));
        }
        out += lines;
        last_draw_ = clock_();
    }
    write_locked(1, out);
}

void ProgressPrinter::write_locked(int fd, const std::string& bytes) {
    if (!bytes.empty()) write_(fd, bytes);
}

int ProgressPrinter::columns(const std::string& text) { return columns_of(text); }
