#pragma once

#include <cstdint>
#include <netinet/in.h>

namespace quorlin::test {

sockaddr_in loopback_address(std::uint16_t port);

// A TCP socket listening on 127.0.0.1 at a free port, stored in `port`.
// Throws when it cannot listen.
int listen_on_loopback(int backlog, std::uint16_t& port);

bool can_connect(std::uint16_t port);

// A loopback port where nothing listens (free at the moment of the call).
std::uint16_t unused_port();

}  // namespace quorlin::test
