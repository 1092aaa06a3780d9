#pragma once

#include <memory>
#include <string>

// What the transfers of one engine reuse instead of setting up again: open
// connections, TLS sessions and DNS answers (libcurl's share interface), and
// the CA certificates, read once instead of once per connection.
//
// libcurl does not support one connection cache used by threads at the same
// time, and each download runs on a thread of its own. So this holds a pool
// of caches: a session takes one for its life and hands it back, and the
// next session takes the one handed back last, whose connections are most
// likely still open. libcurl keys a cached connection on the proxy and its
// TLS sessions on the host, so neither is mixed up between addresses.
//
// Sessions hold it by shared_ptr (TransferOptions::share): a session that
// outlives the engine still has its cache.
class HttpShare {
public:
    HttpShare();
    ~HttpShare();
    HttpShare(const HttpShare&) = delete;
    HttpShare& operator=(const HttpShare&) = delete;

    // One easy handle's hold on a cache and on the certificates it trusts;
    // it must outlive the handle.
    class Seat {
    public:
        Seat();
        ~Seat();
        Seat(Seat&&) noexcept;
        Seat& operator=(Seat&&) noexcept;

    private:
        friend class HttpShare;
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };

    // Points the easy handle (a CURL*) at a cache, and at the certificates of
    // `ca_file` (the system's CA bundle when empty) with the system's CA
    // folder, the places libcurl would read itself. Where that cannot be
    // done the same way (another TLS library, a file that does not load)
    // libcurl is left to read them, so a bad file fails as it always did.
    Seat seat(void* easy_handle, const std::string& ca_file);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
