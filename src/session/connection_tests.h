#pragma once

#include <functional>
#include <string>

#include "downloader/http/http_session.h"

// The two connection tests, as one sequence of probes both front ends run:
// each reports its event log lines through `log` as they happen (a typed
// proxy password already masked) and gives a verdict the front end words.
using TestLog = std::function<void(const std::string&)>;

struct DirectVerdict {
    bool ok = false;
    std::string message;
};

struct ProxyVerdict {
    bool address_ok = false;  // false: the typed address could not be read, no probe ran
    bool ok = false;
    std::string socks_message;  // masked
    std::string http_message;   // masked
};

DirectVerdict run_direct_test(const TransferOptions& options, const TestLog& log);
// `proxy_address` as typed, trimmed; not empty.
ProxyVerdict run_proxy_test(const std::string& proxy_address, const TransferOptions& options, const TestLog& log);
