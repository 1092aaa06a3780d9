#include "support/scripted_cdn.h"

#include <nlohmann/json.hpp>

#include "support/digests.h"

namespace quorlin::test {

const std::vector<CdnBehaviourRow> kCdnBehaviours = {
    {CdnBehaviour::signature_expires, "signature_expires",
     "the hub redirects to a signed address that is refused (403) once its period has passed"},
    {CdnBehaviour::refuses_a_range_416, "refuses_a_range_416", "one range is answered 416 naming the file's total"},
    {CdnBehaviour::refuses_a_range_416_bare, "refuses_a_range_416_bare", "one range is answered 416 naming no total"},
    {CdnBehaviour::refuses_a_range_403, "refuses_a_range_403", "one range is answered 403, with no signed address"},
    {CdnBehaviour::range_416_of_another_total, "range_416_of_another_total",
     "one range is answered 416 naming another total"},
    {CdnBehaviour::no_validator_cuts_answers, "no_validator_cuts_answers",
     "no ETag or Last-Modified, and every answer is cut"},
    {CdnBehaviour::no_validator_changes, "no_validator_changes",
     "no ETag or Last-Modified; the first answer is cut and then the file changes"},
    {CdnBehaviour::model_page_with_port, "model_page_with_port",
     "a model page with a port; listing and file only at that port"},
};

const CdnBehaviourRow* find_cdn_behaviour(const std::string& name) {
    for (const auto& row : kCdnBehaviours)
        if (name == row.name) return &row;
    return nullptr;
}

namespace {

constexpr const char* kStoragePath = "/blobs/w";

bool is_closed_range(const Request& r) {
    const std::string range = r.header("range");
    return range.size() > 6 && range.back() != '-';
}

std::shared_ptr<const std::string> revised(const std::string& content) {
    std::string other = content;
    for (auto& c : other) c = static_cast<char>(c ^ 0x5A);
    return std::make_shared<const std::string>(std::move(other));
}

Reply status_only(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

}  // namespace

ScriptedCdn::ScriptedCdn(TestServer& server, CdnBehaviour behaviour, std::shared_ptr<const std::string> content,
                         Options options)
    : server_(server), behaviour_(behaviour), content_(std::move(content)), options_(options) {
    // As a CDN does: a connection serves one answer after another.
    server_.set_keep_alive(true);
    switch (behaviour_) {
        case CdnBehaviour::signature_expires:
            server_.on(kFilePath, [this](const Request&) {
                const int answer = ++hub_answers_;
                if (options_.silent_hub_answer > 0 &&
                    (answer == options_.silent_hub_answer || answer == options_.silent_hub_answer + 1)) {
                    Reply silent;
                    silent.no_answer = true;
                    return silent;
                }
                int signature = 0;
                {
                    std::lock_guard lock(mutex_);
                    signature = static_cast<int>(issued_.size()) + 1;
                    issued_[signature] = std::chrono::steady_clock::now();
                }
                Reply reply = status_only(302, "");
                reply.headers.emplace_back("Location", std::string("https://") + kStorageHost + kStoragePath +
                                                           "?sig=" + std::to_string(signature));
                return reply;
            });
            server_.on(kStoragePath, [this](const Request& r) { return storage(r); });
            break;
        case CdnBehaviour::refuses_a_range_416:
        case CdnBehaviour::refuses_a_range_416_bare:
        case CdnBehaviour::refuses_a_range_403:
        case CdnBehaviour::range_416_of_another_total:
            server_.on(kFilePath, [this](const Request& r) { return ranges_refused(r); });
            break;
        case CdnBehaviour::no_validator_cuts_answers:
            server_.on(kFilePath, [this](const Request& r) {
                Reply reply = paced(drop_validator(file_reply(r, content_)));
                reply.drop_after = options_.cut;
                return reply;
            });
            break;
        case CdnBehaviour::no_validator_changes:
            revision_ = revised(*content_);
            server_.on(kFilePath, [this](const Request& r) {
                const bool first = ++answers_ == 1;
                Reply reply = paced(drop_validator(file_reply(r, first ? content_ : revision_)));
                if (first) reply.drop_after = options_.cut;
                return reply;
            });
            break;
        case CdnBehaviour::model_page_with_port: {
            // Only a request that names the page's port is answered: one
            // sent to the default port is another server.
            const std::string own_host = this->own_host();
            server_.on("/api/models/org/model", [this, own_host](const Request& r) {
                if (r.header("host") != own_host) return status_only(404, "no such model here");
                const nlohmann::json listing = {
                    {"id", "org/model"},
                    {"revision", "main"},
                    {"commit", kModelCommit},
                    {"files", {{{"path", "weights.bin"}, {"size", content_->size()}, {"sha256", sha256_hex(*content_)}}}}};
                Reply reply = status_only(200, listing.dump());
                reply.headers.emplace_back("Content-Type", "application/json");
                return reply;
            });
            server_.on(std::string("/org/model/resolve/") + kModelCommit + "/weights.bin",
                       [this, own_host](const Request& r) {
                           if (r.header("host") != own_host) return status_only(404, "not found");
                           return paced(file_reply(r, content_));
                       });
            break;
        }
    }
}

std::string ScriptedCdn::own_host() const { return std::string(QUORLIN_TEST_HUB_HOST) + ":" + std::to_string(server_.port()); }

std::string ScriptedCdn::address() const {
    if (behaviour_ == CdnBehaviour::model_page_with_port) return "https://" + own_host() + "/org/model";
    return std::string("https://") + QUORLIN_TEST_HUB_HOST + kFilePath;
}

const std::string& ScriptedCdn::expected() const {
    return behaviour_ == CdnBehaviour::no_validator_changes ? *revision_ : *content_;
}

int ScriptedCdn::signatures_issued() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(issued_.size());
}

int ScriptedCdn::signatures_expired() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(expired_.size());
}

std::vector<std::string> ScriptedCdn::hosts() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.header("host"));
    return out;
}

Reply ScriptedCdn::paced(Reply reply) const {
    reply.piece = options_.piece;
    reply.piece_delay = options_.piece_delay;
    return reply;
}

Reply ScriptedCdn::storage(const Request& r) {
    const auto at = r.target.find("sig=");
    const int signature = at == std::string::npos ? 0 : std::atoi(r.target.c_str() + at + 4);
    {
        std::lock_guard lock(mutex_);
        const auto issued = issued_.find(signature);
        if (issued == issued_.end() || std::chrono::steady_clock::now() - issued->second > options_.period) {
            expired_[signature] = true;
            return status_only(403, "signature expired");
        }
    }
    Reply reply = paced(file_reply(r, content_));
    reply.drop_after = options_.signed_cut;
    return reply;
}

Reply ScriptedCdn::ranges_refused(const Request& r) {
    Reply reply = paced(file_reply(r, content_));
    if (!is_closed_range(r) || ++closed_ranges_ != options_.refused_range) return reply;
    switch (behaviour_) {
        case CdnBehaviour::refuses_a_range_416:
            reply = status_only(416, "");
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content_->size()));
            break;
        case CdnBehaviour::refuses_a_range_416_bare: reply = status_only(416, ""); break;
        case CdnBehaviour::refuses_a_range_403: reply = status_only(403, "forbidden"); break;
        default:
            reply = status_only(416, "");
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(content_->size() / 2));
            break;
    }
    return reply;
}

}  // namespace quorlin::test
