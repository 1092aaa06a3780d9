/*
 * Starts a program as a child process and collects what it prints, through two pipes or one
 * pseudo-terminal. A reader thread per stream appends to out_ or err_ under mutex_ and signals
 * grew_, on which wait_for_output and wait sleep. wait reaps the child first and then lets the
 * streams end, so output read after it is complete.
 */
#include "cli/cli_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorlin::test {

// A positive terminal_columns selects the pseudo-terminal. Both output streams then share it, so
// everything lands in out_ and err_ stays empty.
CliProcess::CliProcess(const std::vector<std::string>& args, const std::filesystem::path& folder,
                       int terminal_columns, const std::vector<std::string>& env,
                       const std::filesystem::path& program) {
    std::vector<std::string> words = {program.empty() ? std::string(QUORLIN_DL_BINARY) : program.string()};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers refer into words, which must not grow after this; envp depends on env_words in
    // the same way.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_words;
    auto replaced = [&](const char* entry) {
        for (const std::string& own : env) {
            // The length includes the "=": for "HOME=/x" five characters are compared, so an
            // inherited "HOMEPAGE=" entry is kept. Each entry of env must contain an "=".
            const size_t name_end = own.find('=') + 1;
            if (std::strncmp(entry, own.c_str(), name_end) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e; ++e) {
        if (terminal_columns > 0 && std::strncmp(*e, "TERM=", 5) == 0) continue;
        if (replaced(*e)) continue;
        env_words.emplace_back(*e);
    }
    env_words.insert(env_words.end(), env.begin(), env.end());
    if (terminal_columns > 0) env_words.emplace_back("TERM=xterm");
    std::vector<char*> envp;
    for (auto& word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);

    int out_read = -1, err_read = -1, child_out = -1, child_err = -1;
    if (terminal_columns > 0) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(terminal_columns);
        if (::openpty(&out_read, &child_out, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
        ::fcntl(out_read, F_SETFD, FD_CLOEXEC);
        ::fcntl(child_out, F_SETFD, FD_CLOEXEC);
        child_err = child_out;
    } else {
        int out_pipe[2], err_pipe[2];
        // Close-on-exec keeps these ends out of other children, which would hold a stream open
        // past this child's exit. The copies made by dup2 below do not inherit the flag.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        out_read = out_pipe[0];
        child_out = out_pipe[1];
        err_read = err_pipe[0];
        child_err = err_pipe[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input comes from /dev/null, so a child that reads it gets end of file at once instead of
    // blocking.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child_out, 1);
    posix_spawn_file_actions_adddup2(&actions, child_err, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_out);
    // The parent must hold no write end, or the readers would never see the end. On a terminal
    // both names are one descriptor, already closed.
    if (child_err != child_out) ::close(child_err);
    if (spawned != 0) {
        ::close(out_read);
        if (err_read >= 0) ::close(err_read);
        throw std::runtime_error(std::string("cannot start quorlin-dl: ") + std::strerror(spawned));
    }
    // Set before the readers start, because each of them counts it down.
    open_streams_ = err_read >= 0 ? 2 : 1;
    readers_.emplace_back([this, out_read] { read_into(out_read, out_); });
    if (err_read >= 0) readers_.emplace_back([this, err_read] { read_into(err_read, err_); });
}

CliProcess::~CliProcess() {
    // A negative status means the child has not been reaped, so its process id is still its own.
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    for (auto& reader : readers_) reader.join();
}

void CliProcess::read_into(int fd, std::string& target) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a pseudo-terminal ends in EIO once the child is gone
        // Locked only after read returns, so a silent child does not block out() and err().
        std::lock_guard lock(mutex_);
        target.append(buffer, static_cast<size_t>(n));
        grew_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    --open_streams_;
    grew_.notify_all();
}

bool CliProcess::wait_for_output(const std::function<bool(const std::string&)>& ready, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // Also wakes when the streams have ended, so an early exit does not use up the limit. ready
    // runs with mutex_ held and must not call out() or err().
    grew_.wait_for(lock, limit, [&] { return ready(out_) || open_streams_ == 0; });
    return ready(out_);
}

void CliProcess::send_signal(int signal) { ::kill(pid_, signal); }

int CliProcess::wait() {
    // A child can be reaped only once, so later calls return the kept status.
    if (status_ >= 0) return status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // The output is complete once the readers have seen its end.
    std::unique_lock lock(mutex_);
    grew_.wait(lock, [&] { return open_streams_ == 0; });
    return status_;
}

std::string CliProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string CliProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

CliResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& folder,
                  const std::vector<std::string>& env, const std::filesystem::path& program) {
    // Zero columns selects pipes, which keeps the two streams apart in the result.
    CliProcess process(args, folder, 0, env, program);
    const int status = process.wait();
    return {status, process.out(), process.err()};
}

}  // namespace quorlin::test
