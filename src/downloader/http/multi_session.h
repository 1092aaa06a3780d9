#pragma once

#include <chrono>
#include <memory>
#include <vector>

class HttpSession;

// One curl multi handle: drives several sessions on the caller's thread.
// Each range gets a connection of its own (no HTTP/2 multiplexing): a CDN
// that caps each connection would otherwise cap them all together.
class MultiSession {
public:
    MultiSession();
    ~MultiSession();
    MultiSession(const MultiSession&) = delete;
    MultiSession& operator=(const MultiSession&) = delete;

    void add(HttpSession& session);
    // Safe for a session that was never added or has ended.
    void remove(HttpSession& session);

    struct Done {
        HttpSession* session;
        int code;  // for HttpSession::complete
    };
    // Moves every session on as far as it can without waiting; gives the
    // sessions whose request ended.
    std::vector<Done> perform();
    // Waits until a session has something to do, or at most `limit`.
    void poll(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
