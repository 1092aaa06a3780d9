#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "support/loopback.h"

namespace quorlin::test {

// A real SOCKS5 server (microsocks) on a free loopback port, for as long as
// the object lives.
class SocksProxy {
public:
    SocksProxy();
    ~SocksProxy();
    SocksProxy(const SocksProxy&) = delete;
    SocksProxy& operator=(const SocksProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quorlin::test
