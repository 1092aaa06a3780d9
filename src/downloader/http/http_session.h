#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config_manager/config_manager.h"
#include "downloader/download_outcome.h"
#include "downloader/http/transfer_options.h"
#include "downloader/http/access_token.h"

// How a failure of the HTTP client came about; the probes word their
// messages by it, the transfer only needs to know it came from the client.
enum class FailureKind {
    proxy,            // the proxy refused, failed its handshake, or could not be reached
    connect_timeout,  // no connection within the time limit
    connect,          // refused, unreachable, unknown host, TLS handshake, reset
    other,            // read timeout, bad address, too many redirects, error status, ...
};

// One answer's header fields (names in lower case, in the order received) and
// the host that sent it.
struct AnswerHeaders {
    std::string host;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Its message is libcurl's (or the answer check's) technical text, for the
// event log; the facts below are what the user's reason is made from.
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& message, FailureKind kind, bool is_tls) :
        std::runtime_error(message), kind(kind), is_tls(is_tls) {}
    FailureKind kind;
    bool is_tls;
    DownloadFailure failure = DownloadFailure::other;
    long http_status = 0;      // the error status, where the failure is one
    std::string host;          // the host the failure names (target or proxy)
    std::string proxy_reason;  // the proxy's own reason, in Chinese
    bool connected = false;    // a timeout after the connection stood (no data)
    bool proxy_answered = false;  // the proxy spoke SOCKS5 and refused or could not reach the target
    // How long the server asked to be left alone (a 429 or 503's Retry-After).
    std::optional<std::chrono::seconds> retry_after;
    // The user's reason where the engine worded it (an answer the check
    // refused), in Chinese; empty: it is worded from `failure`.
    std::string reason;

    // An error status (or an answer that is not the file) from the server.
    static HttpError from_status(const std::string& message, long status);
    // The same, refused by the engine's own answer check, whose words are the reason.
    static HttpError refused(const std::string& reason, long status);
};

// Once, before any thread starts.
void init_http_library();

// One easy handle and everything it points at, for one request on one thread.
// Proxy variables of the environment never apply: an empty proxy map means a
// direct connection.
class HttpSession {
public:
    explicit HttpSession(const TransferOptions& options);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    void set_url(const std::string& url);
    void set_proxies(const ProxyMap& proxies, const std::string& url);
    void set_proxy_url(const std::string& proxy_url);
    void set_headers(const std::vector<std::pair<std::string, std::string>>& headers);
    // Adds "Authorization: Bearer ..." to each request whose address the
    // token allows, judged again at every redirect: a hop that changes the
    // verdict is not left to curl but asked for anew with the right headers
    // (by perform(); a transfer driven by a multi handle calls
    // take_next_hop() when its request ends, before complete()).
    void set_access_token(const AccessToken& token);
    // Whether the request that got the final answer carried the token.
    bool sent_token() const;
    // Bounds the connection set-up and every wait for data, never the whole
    // transfer; kept within 1 s to one day.
    void set_timeout(std::chrono::seconds timeout);
    // The bytes that must arrive within the time limit for the request to
    // count as moving (1 by default: any byte does). A server that trickles
    // less ends the request as one that went quiet would, however long
    // it keeps the connection open.
    void set_least_progress(std::size_t bytes);
    void set_connect_only();

    // Called once the final answer's headers are in (redirects passed by);
    // false ends the transfer, as perform's `aborted` result.
    std::function<bool()> on_headers;
    // Called with each piece of the final answer's body; false ends the transfer.
    std::function<bool(const char* data, size_t size)> on_body;
    // Instead of on_body, for a transfer driven by a multi handle: `pause`
    // leaves the piece with curl, which hands it over again after resume_body().
    enum class BodyAction { take, pause, abort };
    std::function<BodyAction(const char* data, size_t size)> on_body_paced;

    // Asked while a request waits or moves (several times a second); false
    // ends it as perform's `aborted` result. A stop or a pause need not wait
    // for the connection time-out.
    std::function<bool()> keep_going;

    enum class Result { finished, aborted };
    // Throws HttpError for every failure that is not one of our own aborts.
    Result perform();
    // For a multi handle: the CURL* to add, and the verdict on the CURLcode it
    // ended with, worded and classified exactly as perform() does.
    void* easy_handle() const;
    Result complete(int curl_code);
    // After a request of a multi handle ended: when it stopped at a hop the
    // access token's rule must decide, points the session at that hop (the
    // caller adds it to the multi handle again) and gives true. Throws
    // HttpError for a hop no redirect may take.
    bool take_next_hop();
    // Reading stays off while paused, and the idle clock does not run.
    void resume_body();
    bool is_body_paused() const;
    // The connection closes when this request is done instead of serving
    // the next one (a connection found slow).
    void close_when_done();

    long response_code() const;
    std::string effective_url() const;
    // Last value of a header of the final answer, by case-insensitive name.
    std::string header(const std::string& lower_case_name) const;
    bool has_header(const std::string& lower_case_name) const;
    // The final answer's Retry-After in seconds (the number form; a date
    // counts as absent).
    std::optional<std::chrono::seconds> retry_after() const;
    AnswerHeaders final_answer() const;
    // The redirects followed on the way to the final answer, in order.
    const std::vector<AnswerHeaders>& redirect_answers() const;
    // Tells the idle clock that a wait outside the network (a pause) just ended.
    void note_activity();

private:
    [[noreturn]] Result throw_status(const std::string& message, long status);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
