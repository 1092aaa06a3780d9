#pragma once

#include <optional>
#include <string>

// What a front end chose for its own process (quorlin-dl's options and its
// environment's proxy): laid over the stored settings for every download of
// this engine, and never written to the settings file, so that one run's
// choices do not change what the window finds next time. Empty fields leave
// the stored setting in force.
struct RunChoices {
    std::optional<std::string> access_token;
    std::optional<bool> use_mirror;
    std::optional<std::string> socks_proxy;  // a proxy given for the run is in use
    std::optional<std::string> proxy_mode;   // "global" or "resolve_only"
    std::optional<int> connections;
    std::optional<long long> max_retries;
};

// The proxy a process goes by, stored or chosen.
struct ProxyChoice {
    bool use = false;
    std::string address;  // as typed, possibly with a scheme
    std::string mode = "global";
};
