#pragma once

#include <chrono>
#include <string>

#include "config_manager/config_manager.h"
#include "downloader/http/access_token.h"

// What one download goes by, read from the settings once as it starts: a
// change made meanwhile applies from the next download on, and no run works
// with half of an old setting and half of a new one.
struct DownloadSettings {
    ProxyMap transfer_proxies;  // the file's own requests
    ProxyMap lookup_proxies;    // looking up the final address
    bool resolve_only = false;  // only the lookup goes through the proxy
    std::string proxy_error;    // why the proxy cannot be used; "" when it can, or none is on
    bool token_malformed = false;  // the stored token has blanks or control characters
    AccessToken token;          // with the hosts it may go to
    std::chrono::seconds timeout{30};
    long long max_retries = 3;
    int connections = 8;
};
