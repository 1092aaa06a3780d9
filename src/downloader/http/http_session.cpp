#include "downloader/http/http_session.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <utility>

#include "downloader/http/http_share.h"
#include "downloader/http/parsed_url.h"

namespace {

using quorlin::lower;
using quorlin::trim;

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};



bool is_tls_code(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// The SOCKS5 proxy's own answer, as the user reads it.
std::string proxy_error_reason(long proxy_error) {
    switch (proxy_error) {
        case CURLPX_REPLY_CONNECTION_REFUSED: return "代理报告目标服务器拒绝连接";
        case CURLPX_REPLY_HOST_UNREACHABLE: return "代理无法到达目标主机（主机名可能无法解析）";
        case CURLPX_REPLY_NETWORK_UNREACHABLE: return "代理报告目标网络不可达";
        case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return "代理服务器内部故障";
        case CURLPX_REPLY_NOT_ALLOWED: return "代理的规则不允许这个连接";
        case CURLPX_REPLY_TTL_EXPIRED: return "代理连接目标超时";
        case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
        case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
        case CURLPX_BAD_ADDRESS_TYPE: return "代理不支持这种连接请求";
        case CURLPX_NO_AUTH:
        case CURLPX_USER_REJECTED:
        case CURLPX_RECV_AUTH:
        case CURLPX_SEND_AUTH: return "代理要求身份验证，或拒绝了登录";
        case CURLPX_BAD_VERSION: return "对方不是 SOCKS5 代理";
        case CURLPX_LONG_HOSTNAME: return "主机名太长，代理无法转发";
        case CURLPX_CLOSED:
        case CURLPX_RECV_ADDRESS:
        case CURLPX_RECV_CONNECT:
        case CURLPX_RECV_REQACK:
        case CURLPX_SEND_CONNECT:
        case CURLPX_SEND_REQUEST: return "代理中途断开了连接";
        default: return "与代理的握手失败";
    }
}

}  // namespace

void init_http_library() { curl_global_init(CURL_GLOBAL_DEFAULT); }

struct HttpSession::Impl {
    // Declared before the handle so it outlives it: the cache goes back to
    // the pool only once no handle uses it.
    HttpShare::Seat seat;
    std::unique_ptr<CURL, CurlDeleter> handle{curl_easy_init()};
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::vector<std::pair<std::string, std::string>> header_list;
    AccessToken token;
    std::string url;
    bool token_attached = false;
    // Set when a redirect leads where the token's verdict differs: curl is
    // stopped before it follows, and perform() asks for this address itself.
    std::string next_hop;
    std::unique_ptr<curl_slist, SlistDeleter> connect_to;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool has_proxy = false;

    std::chrono::seconds idle_limit{0};
    std::size_t least_progress = 1;
    std::size_t since_progress = 0;  // bytes since the idle clock was last set back
    bool connected = false;
    Clock::time_point last_activity = Clock::now();
    bool idle_timed_out = false;
    bool aborted_by_us = false;
    curl_off_t body_received = 0;  // of the final answer
    bool body_paused = false;

    bool final_block_seen = false;
    std::vector<std::pair<std::string, std::string>> block;
    std::vector<std::pair<std::string, std::string>> final_headers;
    std::string final_host;
    std::vector<AnswerHeaders> redirects;

    HttpSession* owner = nullptr;
    std::function<Clock::time_point()> clock;
    Clock::time_point now() const { return clock ? clock() : Clock::now(); }

    // The host of the request whose answer is coming in: curl moves the
    // effective URL on only when it follows a redirect.
    std::string current_host() const {
        char* url = nullptr;
        curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &url);
        if (!url) return "";
        std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
        char* host = nullptr;
        if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
            curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
            return "";
        }
        std::string out = host;
        curl_free(host);
        return lower(out);
    }

    // The header lines of the next request: the caller's, and the token only
    // where it may go.
    void apply_headers() {
        headers.reset();
        token_attached = token.may_go_to(url);
        for (const auto& [name, value] : header_list) {
            const std::string line = name + ": " + value;
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        }
        if (token_attached) {
            const std::string line = "Authorization: Bearer " + token.token;
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        }
        curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    }

    // The absolute address a Location value leads to from the current one,
    // resolved as curl resolves it.
    std::string location_target(const std::string& location) const {
        char* current = nullptr;
        curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &current);
        std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
        if (!parsed || !current || curl_url_set(parsed.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
            curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return "";
        char* target = nullptr;
        if (curl_url_get(parsed.get(), CURLUPART_URL, &target, 0) != CURLUE_OK) return "";
        std::string out = target;
        curl_free(target);
        return out;
    }

    static size_t header_cb(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t total = size * count;
        self->arrived(total);
        const std::string line(data, total);
        if (line.rfind("HTTP/", 0) == 0) {
            self->block.clear();
            return total;
        }
        if (line != "\r\n" && line != "\n") {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                self->block.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
            return total;
        }
        // End of a header block: an interim answer or a redirect that curl
        // follows is not the answer the caller asked about. curl ignores an
        // empty Location, so such a 3xx is the final answer, body and all.
        long code = 0;
        curl_easy_getinfo(self->handle.get(), CURLINFO_RESPONSE_CODE, &code);
        const bool has_location = std::any_of(self->block.begin(), self->block.end(), [](const auto& h) {
            return h.first == "location" && !h.second.empty();
        });
        if (code >= 100 && code < 200) {
            self->block.clear();
            return total;
        }
        if (code >= 300 && code < 400 && has_location) {
            // A redirecting host may state facts about the file (its digest).
            std::string location;
            for (const auto& h : self->block)
                if (h.first == "location") location = h.second;
            self->redirects.push_back({self->current_host(), std::move(self->block)});
            self->block.clear();
            if (!self->token.empty()) {
                // curl keeps a custom header on a redirect to the same host
                // (whatever the scheme), so the token's rule is ours to apply.
                const std::string target = self->location_target(location);
                if (target.empty() || self->token.may_go_to(target) != self->token_attached) {
                    self->next_hop = target.empty() ? location : target;
                    self->aborted_by_us = true;
                    return 0;
                }
            }
            return total;
        }
        self->final_headers = std::move(self->block);
        self->body_received = 0;
        self->final_host = self->current_host();
        self->block.clear();
        self->final_block_seen = true;
        if (self->owner->on_headers && !self->owner->on_headers()) {
            self->aborted_by_us = true;
            return 0;
        }
        return total;
    }

    static size_t write_cb(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t total = size * count;
        if (self->owner->on_body_paced) {
            switch (self->owner->on_body_paced(data, total)) {
                case BodyAction::take: break;
                case BodyAction::pause: self->body_paused = true; return CURL_WRITEFUNC_PAUSE;
                case BodyAction::abort: return self->end_body(total);
            }
        } else if (self->owner->on_body && !self->owner->on_body(data, total)) {
            return self->end_body(total);
        }
        self->body_received += static_cast<curl_off_t>(total);
        self->arrived(total);
        return total;
    }

    // The caller wants no more of this answer. A transfer cut short closes
    // its connection; when this piece ends the body there is nothing left to
    // cut, so curl is told it was taken and the connection stays open for
    // the next request. The caller still sees its abort.
    size_t end_body(size_t piece) {
        aborted_by_us = true;
        curl_off_t length = -1;
        curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length < 0 || body_received + static_cast<curl_off_t>(piece) != length) return 0;
        body_received = length;
        return piece;
    }

    // Bytes came in: the idle clock starts again once enough have.
    void arrived(size_t bytes) {
        since_progress += bytes;
        if (since_progress < least_progress) return;
        since_progress = 0;
        last_activity = now();
    }

    static int prereq_cb(void* user, char*, char*, int, int) {
        auto* self = static_cast<Impl*>(user);
        self->connected = true;
        self->last_activity = self->now();
        return CURL_PREREQFUNC_OK;
    }

    static int xferinfo_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(user);
        if (self->owner->keep_going && !self->owner->keep_going()) {
            self->aborted_by_us = true;
            return 1;
        }
        // libcurl has no per-read time-out and its low-speed limit fires
        // seconds late, so the wait for data is measured here.
        if (self->connected && !self->body_paused && self->idle_limit.count() > 0 &&
            self->now() - self->last_activity > self->idle_limit) {
            self->idle_timed_out = true;
            return 1;
        }
        return 0;
    }
};

HttpSession::HttpSession(const TransferOptions& options) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->clock = options.clock;
    impl_->last_activity = impl_->now();
    CURL* h = impl_->handle.get();
    if (!h) throw HttpError("curl_easy_init failed", FailureKind::other, false);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->error_buffer);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    // Other schemes deliver a body with no HTTP header block, and a redirect
    // could reach one of them (curl follows ftp:// by default).
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // strictly direct unless a proxy is set
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, impl_.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, impl_.get());
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Impl::prereq_cb);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, impl_.get());
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::xferinfo_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, impl_.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);  // how MultiSession finds the session of a handle
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    if (options.share) impl_->seat = options.share->seat(h, options.ca_file);
    for (const auto& entry : options.connect_to) {
        impl_->connect_to.reset(curl_slist_append(impl_->connect_to.release(), entry.c_str()));
    }
    if (impl_->connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, impl_->connect_to.get());
}

HttpSession::~HttpSession() = default;

void HttpSession::set_url(const std::string& url) {
    impl_->url = url;
    curl_easy_setopt(impl_->handle.get(), CURLOPT_URL, url.c_str());
    impl_->apply_headers();
}

void HttpSession::set_proxies(const ProxyMap& proxies, const std::string& url) {
    const std::string scheme = url.rfind("http://", 0) == 0 ? "http" : "https";
    auto it = proxies.find(scheme);
    if (it != proxies.end() && !it->second.empty()) set_proxy_url(it->second);
}

void HttpSession::set_proxy_url(const std::string& proxy_url) {
    curl_easy_setopt(impl_->handle.get(), CURLOPT_PROXY, proxy_url.c_str());
    impl_->has_proxy = true;
}

void HttpSession::set_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    impl_->header_list = headers;
    impl_->apply_headers();
}

void HttpSession::set_access_token(const AccessToken& token) {
    impl_->token = token;
    impl_->apply_headers();
}

bool HttpSession::sent_token() const { return impl_->token_attached; }

void HttpSession::set_timeout(std::chrono::seconds timeout) {
    // Below a second every attempt would fail before it starts; far above a
    // day the idle clock's arithmetic overflows. Both come only from a
    // hand-edited settings file.
    timeout = std::clamp<std::chrono::seconds>(timeout, std::chrono::seconds(1), std::chrono::hours(24));
    impl_->idle_limit = timeout;
    curl_easy_setopt(impl_->handle.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
}

void HttpSession::set_least_progress(std::size_t bytes) { impl_->least_progress = std::max<std::size_t>(bytes, 1); }

void HttpSession::set_connect_only() {
    curl_easy_setopt(impl_->handle.get(), CURLOPT_CONNECT_ONLY, 1L);
}

HttpSession::Result HttpSession::perform() {
    CURL* h = impl_->handle.get();
    impl_->last_activity = impl_->now();
    while (true) {
        const CURLcode code = curl_easy_perform(h);
        if (!take_next_hop()) return complete(code);
    }
}

bool HttpSession::take_next_hop() {
    if (impl_->next_hop.empty()) return false;
    // A hop where the token must be added or left off: asked for anew,
    // under the same limits curl applies to the redirects it follows.
    const std::string target = std::exchange(impl_->next_hop, "");
    const std::string scheme = explicit_scheme(target);
    if (scheme != "http" && scheme != "https")
        throw HttpError("Redirect to an unsupported address: " + target, FailureKind::other, false);
    if (impl_->redirects.size() > 30) throw HttpError("Maximum (30) redirects followed", FailureKind::other, false);
    impl_->aborted_by_us = false;
    impl_->block.clear();
    set_url(target);
    impl_->last_activity = impl_->now();
    return true;
}

void* HttpSession::easy_handle() const { return impl_->handle.get(); }

bool HttpSession::is_body_paused() const { return impl_->body_paused; }

void HttpSession::resume_body() {
    impl_->body_paused = false;
    impl_->last_activity = impl_->now();
    curl_easy_pause(impl_->handle.get(), CURLPAUSE_CONT);
}

void HttpSession::close_when_done() { curl_easy_setopt(impl_->handle.get(), CURLOPT_FORBID_REUSE, 1L); }

HttpSession::Result HttpSession::complete(int curl_code) {
    CURL* h = impl_->handle.get();
    const auto code = static_cast<CURLcode>(curl_code);
    if (!impl_->next_hop.empty()) {
        // A hop left pending (take_next_hop() not called): the request
        // never gets there with the token on the wrong side.
        throw HttpError("Redirect to " + impl_->next_hop + " would change where the access token goes",
                        FailureKind::other, false);
    }
    if (code == CURLE_OK) return impl_->aborted_by_us ? Result::aborted : Result::finished;
    if (impl_->aborted_by_us && (code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK))
        return Result::aborted;

    if (impl_->idle_timed_out) {
        HttpError error(impl_->least_progress > 1
                            ? "Read timed out: fewer than " + std::to_string(impl_->least_progress) +
                                  " bytes received in " + std::to_string(impl_->idle_limit.count()) + " seconds"
                            : "Read timed out: no data received for " + std::to_string(impl_->idle_limit.count()) +
                                  " seconds",
                        FailureKind::other, false);
        error.failure = DownloadFailure::timeout;
        error.connected = true;
        error.host = impl_->current_host();
        throw error;
    }
    std::string message = impl_->error_buffer[0] ? impl_->error_buffer : curl_easy_strerror(code);
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    const bool never_connected = pretransfer == 0;

    FailureKind kind = FailureKind::other;
    DownloadFailure failure = DownloadFailure::other;
    std::string proxy_reason;
    bool proxy_answered = false;
    switch (code) {
        case CURLE_PROXY: {
            // With socks5:// (not socks5h://) curl looks the target's name up
            // itself before it asks the proxy: that lookup failing is ours.
            long proxy_error = CURLPX_OK;
            curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &proxy_error);
            kind = proxy_error == CURLPX_RESOLVE_HOST ? FailureKind::connect : FailureKind::proxy;
            failure = proxy_error == CURLPX_RESOLVE_HOST ? DownloadFailure::name_lookup : DownloadFailure::proxy;
            proxy_reason = proxy_error_reason(proxy_error);
            proxy_answered = proxy_error >= CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED &&
                             proxy_error <= CURLPX_REPLY_UNASSIGNED;
            break;
        }
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = FailureKind::proxy;
            failure = DownloadFailure::proxy;
            proxy_reason = "代理地址无效，或代理服务器的主机名无法解析";
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            // Through a proxy curl connects only to the proxy, and the
            // target's name is looked up by the proxy (socks5h) or ends in
            // CURLE_PROXY above (socks5): so these name the proxy itself.
            kind = impl_->has_proxy ? FailureKind::proxy : FailureKind::connect;
            if (impl_->has_proxy) {
                failure = DownloadFailure::proxy;
                proxy_reason = code == CURLE_COULDNT_CONNECT ? "代理服务器没有响应（没有运行，或地址、端口不对）"
                                                             : "代理服务器的主机名无法解析";
            } else {
                failure = code == CURLE_COULDNT_CONNECT ? DownloadFailure::connect : DownloadFailure::name_lookup;
            }
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = never_connected ? FailureKind::connect_timeout : FailureKind::other;
            failure = DownloadFailure::timeout;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            kind = FailureKind::connect;
            failure = DownloadFailure::connect;
            break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            failure = DownloadFailure::bad_address;
            break;
        case CURLE_HTTP_RETURNED_ERROR:
            return throw_status(message, response_code());
        case CURLE_WRITE_ERROR:
            failure = DownloadFailure::file_io;
            break;
        case CURLE_TOO_MANY_REDIRECTS: {
            HttpError error(message, kind, false);
            error.failure = DownloadFailure::http_other;
            error.reason = "服务器重定向的次数过多（可能是重定向循环）";
            error.connected = !never_connected;
            error.host = impl_->current_host();
            throw error;
        }
        case CURLE_PARTIAL_FILE:
            failure = DownloadFailure::connect;
            break;
        default:
            kind = is_tls_code(code) ? FailureKind::connect : FailureKind::other;
            if (is_tls_code(code)) failure = DownloadFailure::tls;
            break;
    }
    HttpError error(message, kind, is_tls_code(code));
    error.failure = failure;
    error.proxy_reason = proxy_reason;
    error.proxy_answered = proxy_answered;
    error.connected = !never_connected;
    error.host = impl_->current_host();
    throw error;
}

HttpSession::Result HttpSession::throw_status(const std::string& message, long status) {
    HttpError error = HttpError::from_status(message, status);
    error.host = impl_->current_host();
    throw error;
}

HttpError HttpError::refused(const std::string& reason, long status) {
    HttpError error = from_status(reason, status);
    error.reason = reason;
    return error;
}

HttpError HttpError::from_status(const std::string& message, long status) {
    HttpError error(message, FailureKind::other, false);
    error.http_status = status;
    error.connected = true;
    if (status == 404 || status == 410) error.failure = DownloadFailure::not_found;
    else if (status == 401 || status == 403) error.failure = DownloadFailure::auth;
    else if (status >= 500 && status < 600) error.failure = DownloadFailure::server_error;
    else error.failure = DownloadFailure::http_other;
    return error;
}

long HttpSession::response_code() const {
    long code = 0;
    curl_easy_getinfo(impl_->handle.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::string HttpSession::effective_url() const {
    char* url = nullptr;
    curl_easy_getinfo(impl_->handle.get(), CURLINFO_EFFECTIVE_URL, &url);
    return url ? url : "";
}

std::string HttpSession::header(const std::string& lower_case_name) const {
    std::string value;
    for (const auto& [name, v] : impl_->final_headers)
        if (name == lower_case_name) value = v;
    return value;
}

bool HttpSession::has_header(const std::string& lower_case_name) const {
    return std::any_of(impl_->final_headers.begin(), impl_->final_headers.end(),
                       [&](const auto& h) { return h.first == lower_case_name; });
}

void HttpSession::note_activity() { impl_->last_activity = impl_->now(); }

AnswerHeaders HttpSession::final_answer() const { return {impl_->final_host, impl_->final_headers}; }

const std::vector<AnswerHeaders>& HttpSession::redirect_answers() const { return impl_->redirects; }

std::optional<std::chrono::seconds> HttpSession::retry_after() const {
    if (!has_header("retry-after")) return std::nullopt;
    const std::string value = header("retry-after");
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::chrono::seconds(std::stol(value));
}
