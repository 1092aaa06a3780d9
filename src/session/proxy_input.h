#pragma once

// The proxy address as the user types it (window field, --proxy): both
// front ends read, check and mask it the same way.

#include <optional>
#include <string>

struct ProxyAddress {
    std::string host;
    long long port = 1080;
};

// Splits a typed proxy address at its last colon; no colon means port 1080.
// nullopt when the port is no decimal number (blanks and a sign allowed).
std::optional<ProxyAddress> parse_proxy_address(const std::string& address);

// The address with any password of a "user:password@host" form masked, for
// log lines and message boxes.
std::string redact_proxy_credentials(const std::string& text, const std::string& address);

// Why a typed proxy address cannot work, in Chinese; "" when its form is
// fine (or it is blank). Checked when the user leaves the entry.
std::string proxy_address_problem(const std::string& address);

// The box text for a proxy address whose port is no number.
std::string proxy_form_message();
