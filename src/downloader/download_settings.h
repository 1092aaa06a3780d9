#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config_manager/config_manager.h"
#include "downloader/download_outcome.h"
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

// Settings no request may go out with: a proxy of another kind (the user
// meant the traffic to go through it), and a token with blanks or control
// characters, which would break the header line. nullopt when none.
inline std::optional<DownloadError> settings_refusal(const DownloadSettings& settings) {
    if (!settings.proxy_error.empty()) return DownloadError(DownloadFailure::proxy, settings.proxy_error);
    if (settings.token_malformed)
        return DownloadError(DownloadFailure::auth, "访问令牌含有空格或控制字符，请在设置中检查访问令牌");
    return std::nullopt;
}
