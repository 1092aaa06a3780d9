#pragma once

#include <string>
#include <utility>

#include "config_manager/config_manager.h"
#include "downloader/http/http_session.h"

// One GET of `url` (the hub's home page when empty); any answer counts as
// reaching it. Never throws: failures come back as a message for the user.
std::pair<bool, std::string> test_connection(const std::string& url = "", int timeout = 10,
                                             const ProxyMap& proxies = {},
                                             const TransferOptions& options = {});

// Whether the SOCKS5 proxy at proxy_addr:proxy_port accepts a connection to
// the hub's HTTPS port. Never throws. `proxy_answered`, when given, tells
// whether the proxy itself answered (it accepted, or it refused the target).
std::pair<bool, std::string> test_socks_proxy(const std::string& proxy_addr, long long proxy_port,
                                              const TransferOptions& options = {}, bool* proxy_answered = nullptr);
