#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class HttpShare;

// Low-level transfer options: tests and benchmarks route host names to a
// local server and trust its certificate, and the engine adds what its
// sessions reuse. No setting or environment variable reaches them.
struct TransferOptions {
    std::vector<std::string> connect_to;  // "host:port:connect-host:connect-port"
    std::string ca_file;
    // The clock behind the idle limit, so a test can pass a time limit
    // without waiting for it; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The connections, TLS sessions and CA certificates that sessions made
    // with these options reuse; when empty each session sets everything up
    // for itself.
    std::shared_ptr<HttpShare> share;
};
