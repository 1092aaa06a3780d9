#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config_manager/config_manager.h"
#include "downloader/http/access_token.h"
#include "downloader/http/transfer_options.h"

// How many bytes before the end of a partial file are asked for again when
// the server names no version of its file.
inline constexpr std::int64_t kTailCheck = 64 << 10;

struct TailRequest {
    TransferOptions transfer;
    std::string url;
    ProxyMap proxies;
    std::chrono::seconds timeout{30};
    std::vector<std::pair<std::string, std::string>> headers;
    AccessToken token;
    std::function<bool()> keep_going;
};

// Whether the server still sends, for the `kTailCheck` bytes before
// `prefix`, what the file at `path` holds there: for a server without ETag
// or Last-Modified the only sign that a continuation joins the same file.
// False on any doubt: another answer, a short one, another stated total
// (`known_total` > 0), a failure to ask or to read the file.
bool tail_still_matches(const TailRequest& request, const std::string& path, std::int64_t prefix,
                        std::int64_t known_total);
