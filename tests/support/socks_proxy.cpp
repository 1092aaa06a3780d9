/*
 * Runs microsocks as a child process for the lifetime of the object. The constructor picks a port,
 * spawns the program and polls until the port accepts a connection, and the destructor ends the
 * child and reaps it. As the port is only known to be free when picked, a failed start is tried
 * again with another one, up to five times.
 */
#include "support/socks_proxy.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/loopback.h"

extern char** environ;

namespace quorlin::test {
SocksProxy::SocksProxy() {
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = unused_port();
        // Must outlive the spawn call, because argv points into this string.
        const std::string port_text = std::to_string(port_);
        std::vector<char*> argv = {const_cast<char*>("microsocks"), const_cast<char*>("-i"),
                                   const_cast<char*>("127.0.0.1"), const_cast<char*>("-p"),
                                   const_cast<char*>(port_text.c_str()), nullptr};
        pid_t pid = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output and error go to /dev/null to keep the proxy's messages out of the test
        // output.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawnp(&pid, "microsocks", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // A spawn error is not retried, since another port would not help if the program cannot be
        // started.
        if (spawned != 0) throw std::runtime_error("cannot start microsocks (is it installed?)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (can_connect(port_)) {
                // pid_ is set only once the port answers, so a value below zero means that no
                // attempt has succeeded yet.
                pid_ = pid;
                break;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // lost the port race: try another
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0) throw std::runtime_error("microsocks did not start");
}

// Runs only if the constructor finished, so pid_ is a real child here and not -1, which kill would
// take as every process it may signal.
SocksProxy::~SocksProxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace quorlin::test
