#pragma once

#include <string>

// The proxy field's text as the proxy map inserts it: a "socks5://" or
// "socks5h://" in front is dropped (the map always asks the proxy to resolve
// names), everything else stays as typed.
struct ProxyText {
    std::string address;  // host:port, or the text unchanged when it names no scheme
    std::string error;    // non-empty for any other scheme: the message for the user
};
ProxyText strip_proxy_scheme(const std::string& text);
