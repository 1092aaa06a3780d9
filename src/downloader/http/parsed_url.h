#pragma once

#include <memory>
#include <optional>
#include <string>

// An absolute address taken apart by libcurl's own URL parser, so that a
// decision about its host is the one the transfer will act on: text tricks
// such as "https://evil.example\@hub/" or a hub name inside another host's
// name or query cannot fool it.
class ParsedUrl {
public:
    // nullopt for text that is not an absolute address with a host.
    static std::optional<ParsedUrl> parse(const std::string& url);

    ParsedUrl(ParsedUrl&&) noexcept;
    ParsedUrl& operator=(ParsedUrl&&) noexcept;
    ~ParsedUrl();

    // Lower case, without a trailing dot.
    std::string host() const;
    // Empty when the address names no port of its own.
    std::string port() const;
    std::string path() const;
    // False when libcurl refuses the value; the address is then unchanged.
    bool set_host(const std::string& host);
    bool set_port(const std::string& port);
    bool set_path(const std::string& path);
    // The whole address again; libcurl writes an empty path as "/".
    std::string text() const;
    // Whether the address carries a user name or a password ("user:pw@").
    bool has_credentials() const;
    // The address in the one form it is recorded in: scheme and host in lower
    // case, no port where it is the scheme's own, no user name or password.
    std::string normal_text() const;

private:
    struct Handle;
    explicit ParsedUrl(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// The scheme an address names ("ftp" for "ftp://h/x", "file" for
// "file:/x"), in lower case; empty for a bare path or a host without one.
std::string explicit_scheme(const std::string& text);
