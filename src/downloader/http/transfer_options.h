#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Low-level transfer options that only tests and benchmarks set: they route
// host names to a local server and trust its certificate. No setting or
// environment variable reaches them.
struct TransferOptions {
    std::vector<std::string> connect_to;  // "host:port:connect-host:connect-port"
    std::string ca_file;
    // The clock behind the idle limit, so a test can pass a time limit
    // without waiting for it; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
};
