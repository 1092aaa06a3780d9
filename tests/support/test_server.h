#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "downloader/http/http_session.h"

namespace quorlin::test {

struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::map<std::string, std::string> headers;  // lower-case names
    size_t connection = 0;  // which accepted connection carried it, from 1

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One answer, with the ways it can misbehave.
struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Serves this (from `source_offset` on) instead of `body`, so many
    // answers can share one large content without a copy each.
    std::shared_ptr<const std::string> source;
    size_t source_offset = 0;
    size_t source_end = SIZE_MAX;
    bool send_length = true;                 // Content-Length: body size (or length_override)
    std::optional<std::string> length_override;
    // Sends the body in chunked coding, each piece one chunk, ended cleanly;
    // Content-Length only when length_override gives one.
    bool chunked = false;
    bool no_answer = false;                  // close the connection without a word
    size_t drop_after = SIZE_MAX;            // cut the connection after this many body bytes
    size_t stall_after = SIZE_MAX;           // go quiet after this many body bytes ...
    std::chrono::milliseconds stall{0};      // ... for this long
    std::chrono::milliseconds header_delay{0};  // quiet this long before the status line
    size_t piece = 16384;                    // bytes per write
    std::chrono::milliseconds piece_delay{0};  // pause after each piece
};

// 200 with the whole content, or 206 with the range asked for ("bytes=a-"
// or "bytes=a-b") when `honour_range` is set; 416 with "bytes */size" for a range
// at or past the end. Every answer carries the content's strong ETag
// (etag_of), as a file server's does; drop_validator() takes it off.
Reply file_reply(const Request& request, const std::string& content, bool honour_range = true);
Reply file_reply(const Request& request, std::shared_ptr<const std::string> content, bool honour_range = true);

// "\"<hash of the content>\"": equal contents, equal tags.
std::string etag_of(const std::string& content);
// The answer as from a server that names no version of its file.
Reply drop_validator(Reply reply);

// A file the server replaces with a new revision of the same address after
// `switch_after` requests: `first` with the ETag "\"v1\"", then `second` with
// "\"v2\"" (or no ETag at all, with `send_etag` false). A range whose
// If-Range names another revision gets the whole current file (200), as nginx
// answers; with `honour_if_range` false the server ignores If-Range and
// serves a piece of the new revision.
class ChangingFile {
public:
    ChangingFile(std::shared_ptr<const std::string> first, std::shared_ptr<const std::string> second,
                 int switch_after, bool honour_if_range = true, bool send_etag = true)
        : first_(std::move(first)), second_(std::move(second)), switch_after_(switch_after),
          honour_if_range_(honour_if_range), send_etag_(send_etag) {}

    Reply reply(const Request& request);
    int served() const { return served_; }

private:
    std::shared_ptr<const std::string> first_, second_;
    int switch_after_;
    bool honour_if_range_;
    bool send_etag_;
    std::atomic<int> served_{0};
};

// A small HTTPS (or plain HTTP) server on 127.0.0.1 whose every answer is
// scripted, down to cut connections and stalls. cpp-httplib would apply Range
// requests by itself, so it could not play a server that ignores them.
class TestServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit TestServer(bool tls = true);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Closes every connection and waits for its thread; the destructor does
    // it too. A fixture whose handlers use its own members calls it first.
    void stop();

    void on(const std::string& path, Handler handler);
    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() const;
    size_t request_count(const std::string& path) const;

    // Keeps each connection open for the next request once an answer with
    // a length (or chunks) has been sent whole, as a web server does; by
    // default every answer closes its connection.
    void set_keep_alive(bool keep_alive) { keep_alive_ = keep_alive; }
    // The connections accepted so far (TCP, before any TLS handshake).
    size_t connection_count() const { return connection_count_; }

    // Routes the hub, the mirror and the storage host here (ports 443, 80 and
    // the server's own) and trusts the test certificate.
    TransferOptions transfer_options() const;
    std::string url(const std::string& host, const std::string& path) const;

private:
    struct Stream;
    void accept_loop();
    void serve(int fd, size_t connection);
    // Reads one request from the connection and answers it; true when the
    // connection stays open for another. `answered_whole`: every byte of
    // the answer went out.
    bool answer_one(Stream& stream, size_t connection, std::string& pending, bool& answered_whole);
    bool sleep_unless_stopping(std::chrono::milliseconds duration);

    bool tls_;
    void* ssl_ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> keep_alive_{false};
    std::atomic<size_t> connection_count_{0};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    std::map<std::string, Handler> handlers_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::set<int> open_fds_;
};

extern const char* const kStorageHost;
std::string test_ca_file();

}  // namespace quorlin::test
