#include "support/test_server.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorlin::test {

const char* const kStorageHost = "storage.quorlin.test";

std::string test_ca_file() { return QUORLIN_TEST_CERT; }

namespace {

// Header names are stored in lower case, which is why lookups such as header("range") are written
// that way.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// Codes not listed, such as 401 or 403, get the filler word; clients go by the number.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

// Reads and writes over TLS or the bare socket.
struct TestServer::Stream {
    int fd;
    // Null on a plain connection, which is how read and write choose their calls.
    SSL* ssl;
    int read(char* buf, int size) { return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(::recv(fd, buf, size, 0)); }
    bool write(const char* data, size_t size) {
        // One call may send less than asked, so the loop continues with the rest. On the bare
        // socket MSG_NOSIGNAL makes a closed peer an error return instead of a signal that would
        // end the test process.
        while (size > 0) {
            const int n = ssl ? SSL_write(ssl, data, static_cast<int>(size))
                              : static_cast<int>(::send(fd, data, size, MSG_NOSIGNAL));
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
};

namespace {

// One past the last byte a "bytes=a-b" range asks for; `size` for "bytes=a-".
size_t range_end(const std::string& range, size_t size) {
    const auto dash = range.find('-');
    if (dash == std::string::npos || dash + 1 >= range.size()) return size;
    // The last byte in a range is inclusive, hence the + 1. For 10 bytes, "bytes=2-5" gives 6 and
    // "bytes=2-99" is clipped to 10.
    return std::min(size, static_cast<size_t>(std::stoull(range.substr(dash + 1))) + 1);
}

// Takes an exclusive end and writes an inclusive one: 2, 6, 10 becomes "bytes 2-5/10". The end
// must therefore be greater than the start.
std::string content_range(size_t start, size_t end, size_t size) {
    return "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + std::to_string(size);
}

}  // namespace

// Depends on the bytes alone, so equal contents get equal tags. The quotes are part of an ETag's
// syntax.
std::string etag_of(const std::string& content) {
    char text[24];
    std::snprintf(text, sizeof text, "\"%016zx\"", std::hash<std::string_view>{}(content));
    return text;
}

Reply drop_validator(Reply reply) {
    // Names are compared in this exact case, so a handler that spells them otherwise keeps its
    // header.
    std::erase_if(reply.headers, [](const auto& header) {
        return header.first == "ETag" || header.first == "Last-Modified";
    });
    return reply;
}

// Copies the requested part into the reply. Without a usable "bytes=" range, or with honour_range
// off, the whole content goes out under the default status, as from a server that ignores ranges.
Reply file_reply(const Request& request, const std::string& content, bool honour_range) {
    Reply reply;
    reply.body = content;
    reply.headers.emplace_back("ETag", etag_of(content));
    const std::string range = request.header("range");
    if (!honour_range || range.rfind("bytes=", 0) != 0) return reply;
    // stoull stops at the dash, so "bytes=2-5" yields 2. A range without a starting number, such
    // as "bytes=-5", is not handled as a suffix.
    const size_t start = std::stoull(range.substr(6));
    if (start >= content.size()) {
        reply.status = 416;
        reply.body.clear();
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size()));
        return reply;
    }
    const size_t end = range_end(range, content.size());
    reply.status = 206;
    reply.body = content.substr(start, end - start);
    reply.headers.emplace_back("Content-Range", content_range(start, end, content.size()));
    return reply;
}

namespace {

// Hashing a large file for every range of it cost the server more CPU than
// the client it serves: a shared file's tag is worked out once while the file
// lives. The entries are keyed by owner, not address, so a new file never
// meets a gone one's tag; gone ones are dropped as new ones come.
std::string shared_etag(const std::shared_ptr<const std::string>& content) {
    static std::mutex mutex;
    // Weak pointers let the cache remember a file without keeping it alive, and owner_less still
    // orders them after the file is gone.
    static std::map<std::weak_ptr<const std::string>, std::string, std::owner_less<>> tags;
    {
        std::lock_guard lock(mutex);
        const auto it = tags.find(content);
        if (it != tags.end()) return it->second;
    }
    // Hashed outside the lock so that other files are not held up. Two threads may both do the
    // work for one file; emplace keeps the first entry, and the tags are equal.
    std::string tag = etag_of(*content);
    std::lock_guard lock(mutex);
    std::erase_if(tags, [](const auto& entry) { return entry.first.expired(); });
    tags.emplace(content, tag);
    return tag;
}

}  // namespace

// Refers to the shared content instead of copying it, so many ranges of a large file cost little
// memory. The reply holds a reference, which keeps the bytes alive while they are sent.
Reply file_reply(const Request& request, std::shared_ptr<const std::string> content, bool honour_range) {
    Reply reply;
    reply.headers.emplace_back("ETag", shared_etag(content));
    const std::string range = request.header("range");
    size_t start = 0;
    if (honour_range && range.rfind("bytes=", 0) == 0) {
        start = std::stoull(range.substr(6));
        // The 416 answer carries no content, so the copying overload is left to build it.
        if (start >= content->size()) return file_reply(request, *content, honour_range);
        reply.status = 206;
        reply.source_end = range_end(range, content->size());
        reply.headers.emplace_back("Content-Range", content_range(start, reply.source_end, content->size()));
    }
    reply.source = std::move(content);
    reply.source_offset = start;
    return reply;
}

Reply ChangingFile::reply(const Request& request) {
    // With switch_after_ at 2, requests 1 and 2 get the first content and request 3 onwards the
    // second.
    const bool is_new = ++served_ > switch_after_;
    const std::string etag = is_new ? "\"v2\"" : "\"v1\"";
    Request asked = request;
    const std::string if_range = request.header("if-range");
    // A validator that no longer matches turns the request into one for the whole file, as
    // If-Range demands. With honour_if_range_ off, the range is served from the new content
    // regardless.
    if (honour_if_range_ && !if_range.empty() && if_range != etag) asked.headers.erase("range");
    // The tag derived from the content is removed so that the client sees "v1" or "v2", or no
    // validator at all when send_etag_ is off.
    Reply reply = drop_validator(file_reply(asked, is_new ? second_ : first_));
    if (send_etag_) reply.headers.emplace_back("ETag", etag);
    return reply;
}

TestServer::TestServer(bool tls) : tls_(tls) {
    if (tls_) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, QUORLIN_TEST_CERT) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, QUORLIN_TEST_KEY, SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("cannot load the test certificate");
        }
        ssl_ctx_ = ctx;
    }
    listen_fd_ = listen_on_loopback(64, port_);
    // Started last, since the thread uses the listening socket and the TLS context at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
    // The acceptor polls listen_fd_ and the workers use the TLS context, so both threads must be
    // done before either is released.
    stop();
    ::close(listen_fd_);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void TestServer::stop() {
    // A test may call stop() itself; the destructor's later call then returns here and joins
    // nothing twice.
    if (stopping_.exchange(true)) return;
    stop_cv_.notify_all();
    // Joined before the lists are touched, so no connection or worker can be added after this.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutdown wakes workers blocked on a socket but leaves the descriptor open; closing it
        // remains the worker's task.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out so that joining happens without mutex_, which each worker
        // needs to finish.
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
}

// Replaces any earlier handler for the path, and may be called while the server runs.
void TestServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

std::vector<Request> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t TestServer::request_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
}

TransferOptions TestServer::transfer_options() const {
    TransferOptions options;
    for (const std::string& host : {std::string(QUORLIN_TEST_HUB_HOST), std::string(QUORLIN_TEST_MIRROR_HOST),
                                   std::string(kStorageHost)}) {
        options.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
        options.connect_to.push_back(host + ":80:127.0.0.1:" + std::to_string(port_));
        // An address that names the server's own port (a model page's, say).
        options.connect_to.push_back(host + ":" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(port_));
    }
    options.ca_file = test_ca_file();
    return options;
}

std::string TestServer::url(const std::string& host, const std::string& path) const {
    return (tls_ ? "https://" : "http://") + host + path;
}

// Returns true when the full time has passed and false when the server is stopping, so a long
// delay does not hold up stop().
bool TestServer::sleep_unless_stopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !stop_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void TestServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The wait is limited to 50 ms so that stopping_ is looked at even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const size_t connection = ++connection_count_;
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void TestServer::serve(int fd, size_t connection) {
    // A read gives up after 10 seconds without data, which also ends a kept-open connection that
    // the client has left idle.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(ssl, fd);
    }
    // After a failed TLS handshake no request is read, and control goes straight to the cleanup
    // below.
    if (!ssl || SSL_accept(ssl) == 1) {
        Stream stream{fd, ssl};
        // Outlives a single request, because a read may bring in the start of the next one along
        // with the current head.
        std::string pending;
        bool answered_whole = false;
        while (answer_one(stream, connection, pending, answered_whole)) {
        }
        // The TLS closing message is sent only after a complete answer, so a body dropped on
        // purpose looks cut off to the client.
        if (ssl && answered_whole) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    // Held across the close as well: otherwise stop() could shut down a descriptor number that had
    // been closed and given to something else.
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
}

bool TestServer::answer_one(Stream& stream, size_t connection, std::string& pending, bool& answered_whole) {
    answered_whole = false;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        const int n = stream.read(buf, sizeof buf);
        if (n <= 0 || pending.size() > 65536) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    const std::string head = pending.substr(0, head_end + 4);
    pending.erase(0, head_end + 4);

    Request request;
    request.connection = connection;
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = request.target.substr(0, request.target.find('?'));
    size_t pos = line_end + 2;
    while (pos < head.size()) {
        line_end = head.find("\r\n", pos);
        if (line_end == pos || line_end == std::string::npos) break;
        const std::string line = head.substr(pos, line_end - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        pos = line_end + 2;
    }

    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto it = handlers_.find(request.path);
        if (it != handlers_.end()) handler = it->second;
    }
    Reply reply;
    if (handler) {
        reply = handler(request);
    } else {
        reply.status = 404;
        reply.body = "not found";
    }
    if (reply.no_answer) return false;
    const std::string_view body =
        reply.source ? std::string_view(*reply.source)
                           .substr(reply.source_offset, std::min(reply.source_end, reply.source->size()) - reply.source_offset)
                     : std::string_view(reply.body);

    // Without a length or chunks only the end of the connection ends the
    // body; after a false length the next answer would start mid-stream.
    const bool keep_open = keep_alive_ && (reply.chunked || reply.send_length) && !reply.length_override;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
        if (reply.length_override) out += "Content-Length: " + *reply.length_override + "\r\n";
    } else if (reply.send_length) {
        out += "Content-Length: " + reply.length_override.value_or(std::to_string(body.size())) + "\r\n";
    }
    out += keep_open ? "\r\n" : "Connection: close\r\n\r\n";
    if (reply.header_delay.count() > 0 && !sleep_unless_stopping(reply.header_delay)) return false;
    bool ok = stream.write(out.data(), out.size());

    const bool head_only = request.method == "HEAD";
    size_t sent = 0;
    while (ok && !head_only && sent < body.size()) {
        if (sent >= reply.drop_after) break;
        if (sent >= reply.stall_after) {
            reply.stall_after = SIZE_MAX;
            if (!sleep_unless_stopping(reply.stall)) break;
        }
        size_t n = std::min(reply.piece, body.size() - sent);
        n = std::min(n, reply.drop_after - sent);
        if (reply.stall_after != SIZE_MAX && reply.stall_after > sent) n = std::min(n, reply.stall_after - sent);
        if (reply.chunked) {
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            ok = stream.write(size_line, std::strlen(size_line)) && stream.write(body.data() + sent, n) &&
                 stream.write("\r\n", 2);
        } else {
            ok = stream.write(body.data() + sent, n);
        }
        sent += n;
        if (reply.piece_delay.count() > 0 && !sleep_unless_stopping(reply.piece_delay)) break;
    }
    if (ok && !head_only && reply.chunked && sent >= body.size()) ok = stream.write("0\r\n\r\n", 5);
    answered_whole = ok && sent >= body.size();
    return ok && (head_only || sent >= body.size()) && keep_open;
}

}  // namespace quorlin::test
