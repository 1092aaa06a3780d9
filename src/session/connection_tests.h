#pragma once

#include <functional>
#include <string>

#include <utility>

#include "downloader/quorlin_downloader.h"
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
    bool proxy_answered = false;  // the proxy itself spoke SOCKS5: what failed lies behind it
    std::string socks_message;  // masked
    std::string http_message;   // masked; "" when the SOCKS test failed and no request was sent
};

// One GET of `url` (the hub's home page when empty); any answer counts as
// reaching it. Never throws: failures come back as a message for the user.
// `keep_going`, when given, ends a probe early once it turns false (the
// window closing); the probe then reports a failure nobody reads.
using KeepGoing = std::function<bool()>;

std::pair<bool, std::string> test_connection(const std::string& url = "", int timeout = 10,
                                             const ProxyMap& proxies = {},
                                             const TransferOptions& options = {}, const KeepGoing& keep_going = {});

// Whether the SOCKS5 proxy at proxy_addr:proxy_port accepts a connection to
// the hub's HTTPS port. Never throws. `proxy_answered`, when given, tells
// whether the proxy itself answered (it accepted, or it refused the target).
std::pair<bool, std::string> test_socks_proxy(const std::string& proxy_addr, long long proxy_port,
                                              const TransferOptions& options = {}, bool* proxy_answered = nullptr,
                                              const KeepGoing& keep_going = {});

// The one rule for where the connection tests aim: the mirror when the
// downloads go there, else the hub.
std::string connection_test_target(const QuorlinDownloader& engine);

// `target_url`: what the requests ask for, the hub's home page, or the
// mirror's when the downloads go there.
DirectVerdict run_direct_test(const TransferOptions& options, const TestLog& log, const std::string& target_url,
                              const KeepGoing& keep_going = {});
// `proxy_address` as typed, trimmed; not empty.
ProxyVerdict run_proxy_test(const std::string& proxy_address, const TransferOptions& options, const TestLog& log,
                            const std::string& target_url, const KeepGoing& keep_going = {});
