/*
 * Hands each line either to one process-wide sink or, when none is set, to standard output.
 */
#include "common/console.h"

#include <cstdio>
#include <string>

namespace quorlin {

namespace {

std::function<void(std::string_view)>& line_sink() {
    // Built on first use, so it is ready even for a line printed during static initialization.
    static std::function<void(std::string_view)> sink;
    return sink;
}

}  // namespace

void print_line(std::string_view line) {
    if (const auto& sink = line_sink()) {
        sink(line);
        return;
    }
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void set_line_sink(std::function<void(std::string_view)> sink) { line_sink() = std::move(sink); }

}  // namespace quorlin
