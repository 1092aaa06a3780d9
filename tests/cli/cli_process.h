#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quorlin::test {

// The real quorlin-dl binary as a child process, started in `folder` (where
// it keeps its settings file and event log), its output collected as it
// comes. Through pipes by default; with `terminal_columns` set, stdout and
// stderr are one pseudo-terminal of that width. `env` entries ("NAME=value")
// replace inherited variables of that name. `program` replaces the built
// binary (a copy another user can reach).
class CliProcess {
public:
    CliProcess(const std::vector<std::string>& args, const std::filesystem::path& folder, int terminal_columns = 0,
               const std::vector<std::string>& env = {}, const std::filesystem::path& program = {});
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    // Waits until `ready` holds for the output so far, or the output ends.
    // The limit only keeps a broken run from hanging the suite.
    bool wait_for_output(const std::function<bool(const std::string&)>& ready,
                         std::chrono::seconds limit = std::chrono::seconds(120));
    bool wait_for_text(const std::string& text) {
        return wait_for_output([&](const std::string& out) { return out.find(text) != std::string::npos; });
    }

    void send_signal(int signal);
    // The exit status, or 128 + signal for a process killed by a signal.
    int wait();

    std::string out() const;
    std::string err() const;

private:
    void read_into(int fd, std::string& target);

    pid_t pid_ = -1;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable grew_;
    std::string out_, err_;
    int open_streams_ = 0;
    std::vector<std::thread> readers_;
};

// Runs to the end: {status, stdout, stderr}.
struct CliResult {
    int status;
    std::string out;
    std::string err;
};
CliResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& folder,
                  const std::vector<std::string>& env = {}, const std::filesystem::path& program = {});

}  // namespace quorlin::test
