#pragma once

#include <functional>
#include <optional>
#include <string>

// The SOCKS5 proxy curl users set in their environment: all_proxy, else
// ALL_PROXY (curl's order), when it is a socks5:// or socks5h:// address.
struct EnvProxy {
    std::optional<std::string> address;  // HOST:PORT (or USER:PASSWORD@HOST:PORT), ready for "socks_proxy"
    std::string ignored;                 // one line for the user when a set variable was not used
};

using GetEnv = std::function<const char*(const char* name)>;
EnvProxy proxy_from_environment(const GetEnv& get_env);
