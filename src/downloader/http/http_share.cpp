#include "downloader/http/http_share.h"

#include <algorithm>
#include <array>
#include <curl/curl.h>
#include <mutex>
#include <new>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One libcurl share handle, with a lock for each kind of data it holds:
// libcurl asks for them whenever a handle on any thread touches the share.
class Cache {
public:
    Cache() : handle_(curl_share_init()) {
        CURLSH* h = handle_.get();
        if (!h) throw std::bad_alloc();
        curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &Cache::lock);
        curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &Cache::unlock);
        curl_share_setopt(h, CURLSHOPT_USERDATA, this);
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    CURLSH* handle() const { return handle_.get(); }

private:
    static std::mutex& mutex_for(void* user, curl_lock_data data) {
        auto& locks = static_cast<Cache*>(user)->locks_;
        return locks[std::clamp<size_t>(static_cast<size_t>(data), 0, locks.size() - 1)];
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) { mutex_for(user, data).lock(); }
    static void unlock(CURL*, curl_lock_data data, void* user) { mutex_for(user, data).unlock(); }

    struct Deleter {
        void operator()(CURLSH* share) const { curl_share_cleanup(share); }
    };
    // The locks outlive the handle: its clean-up closes the cached
    // connections under them.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::unique_ptr<CURLSH, Deleter> handle_;
};

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// The certificates of one CA file, parsed once and never changed after, and
// the CA folder libcurl would add to them.
struct Trust {
    std::unique_ptr<X509_STORE, StoreDeleter> certificates;
    std::string folder;
};

// Runs for each new TLS connection. Each gets a store of its own filled with
// the parsed certificates: libcurl sets flags on the store it finds and the
// folder lookup adds to it as it goes, so one store for every thread would be
// written from several at once. Adding parsed certificates is cheap; parsing
// them was the cost.
CURLcode use_trust(CURL*, void* ssl_ctx, void* user) {
    const auto* trust = static_cast<const Trust*>(user);
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store) return CURLE_OUT_OF_MEMORY;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(trust->certificates.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        const X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509* certificate = X509_OBJECT_get0_X509(object)) {
            if (X509_STORE_add_cert(store.get(), certificate) != 1) return CURLE_OUT_OF_MEMORY;
        } else if (X509_CRL* list = X509_OBJECT_get0_X509_CRL(object)) {
            if (X509_STORE_add_crl(store.get(), list) != 1) return CURLE_OUT_OF_MEMORY;
        }
    }
    if (!trust->folder.empty() && X509_STORE_load_path(store.get(), trust->folder.c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store.release());
    return CURLE_OK;
}

// The certificates can be handed to libcurl's SSL_CTX only when it is built
// on the OpenSSL this program links.
bool curl_uses_our_openssl() {
    const char* version = curl_version_info(CURLVERSION_NOW)->ssl_version;
    const std::string ours = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return version && std::string_view(version).starts_with(ours);
}

}  // namespace

struct HttpShare::Impl {
    std::mutex caches_mutex;
    std::vector<std::unique_ptr<Cache>> idle;  // the last handed back at the end

    std::mutex trust_mutex;
    std::string trust_file;
    std::shared_ptr<const Trust> trust;

    std::unique_ptr<Cache> take() {
        {
            std::lock_guard lock(caches_mutex);
            if (!idle.empty()) {
                std::unique_ptr<Cache> cache = std::move(idle.back());
                idle.pop_back();
                return cache;
            }
        }
        return std::make_unique<Cache>();
    }

    void give_back(std::unique_ptr<Cache> cache) {
        std::lock_guard lock(caches_mutex);
        idle.push_back(std::move(cache));
    }

    // Null where libcurl must read the certificates itself. Sessions that
    // start together wait for one reading rather than each doing its own.
    std::shared_ptr<const Trust> trust_for(const std::string& ca_file) {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        const std::string file = !ca_file.empty() ? ca_file : info->cainfo ? info->cainfo : "";
        if (file.empty() || !curl_uses_our_openssl()) return nullptr;
        std::lock_guard lock(trust_mutex);
        // libcurl reuses a connection or a TLS session only for a handle
        // with the same CA file; once the certificates come from here it
        // sees none, so one share serves one file and any other is left to
        // libcurl, whose own check then keeps the two apart.
        if (trust) return file == trust_file ? trust : nullptr;
        auto loaded = std::make_shared<Trust>();
        loaded->certificates.reset(X509_STORE_new());
        if (!loaded->certificates || X509_STORE_load_file(loaded->certificates.get(), file.c_str()) != 1)
            return nullptr;
        if (info->capath) loaded->folder = info->capath;
        trust_file = file;
        trust = loaded;
        return trust;
    }
};

struct HttpShare::Seat::Impl {
    std::shared_ptr<HttpShare::Impl> owner;
    std::unique_ptr<Cache> cache;
    std::shared_ptr<const Trust> trust;

    ~Impl() {
        if (owner && cache) owner->give_back(std::move(cache));
    }
};

HttpShare::Seat::Seat() = default;
HttpShare::Seat::~Seat() = default;
HttpShare::Seat::Seat(Seat&&) noexcept = default;
HttpShare::Seat& HttpShare::Seat::operator=(Seat&&) noexcept = default;

HttpShare::HttpShare() : impl_(std::make_shared<Impl>()) {}

HttpShare::~HttpShare() = default;

HttpShare::Seat HttpShare::seat(void* easy_handle, const std::string& ca_file) {
    CURL* h = static_cast<CURL*>(easy_handle);
    Seat seat;
    seat.impl_ = std::make_unique<Seat::Impl>();
    seat.impl_->owner = impl_;
    seat.impl_->cache = impl_->take();
    curl_easy_setopt(h, CURLOPT_SHARE, seat.impl_->cache->handle());

    seat.impl_->trust = impl_->trust_for(ca_file);
    if (seat.impl_->trust &&
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_trust) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, seat.impl_->trust.get()) == CURLE_OK) {
        // The certificates come from use_trust: libcurl must not read the
        // file and the folder again for each connection.
        curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    return seat;
}
