/*
 * Runs the requests of several HttpSession objects, owned by the caller, through a curl multi
 * handle. After add(), the caller alternates perform(), which moves data, with poll(), which
 * waits. An ended request comes back once, with its session and raw CURLcode, and its handle stays
 * attached until remove().
 */
#include "downloader/http/multi_session.h"

#include <curl/curl.h>
#include <stdexcept>

#include "downloader/http/http_session.h"

struct MultiSession::Impl {
    struct Deleter {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };
    std::unique_ptr<CURLM, Deleter> multi{curl_multi_init()};
};

MultiSession::MultiSession() : impl_(std::make_unique<Impl>()) {
    // The other methods hand this pointer to curl unchecked, so a failed init has to stop
    // construction here.
    if (!impl_->multi) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(impl_->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
}

MultiSession::~MultiSession() = default;

void MultiSession::add(HttpSession& session) {
    curl_multi_add_handle(impl_->multi.get(), static_cast<CURL*>(session.easy_handle()));
}

void MultiSession::remove(HttpSession& session) {
    curl_multi_remove_handle(impl_->multi.get(), static_cast<CURL*>(session.easy_handle()));
}

std::vector<MultiSession::Done> MultiSession::perform() {
    int running = 0;
    curl_multi_perform(impl_->multi.get(), &running);
    std::vector<Done> done;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        HttpSession* session = nullptr;
        // The easy handle's private pointer must be its HttpSession, the only way back from a curl
        // message to the session.
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&session));
        if (session) done.push_back({session, static_cast<int>(msg->data.result)});
    }
    return done;
}

void MultiSession::poll(std::chrono::milliseconds limit) {
    curl_multi_poll(impl_->multi.get(), nullptr, 0, static_cast<int>(limit.count()), nullptr);
}
