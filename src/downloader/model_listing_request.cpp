#include "downloader/model_listing_request.h"

#include <chrono>

#include "downloader/address_rules.h"
#include "downloader/failure_reason.h"
#include "downloader/http/access_token.h"
#include "downloader/http/http_session.h"
#include "downloader/model_address.h"
#include "downloader/quorlin_downloader.h"

namespace {

// A listing of many thousands of files is a few MB; anything far beyond is
// not a listing, and is not held in memory.
constexpr size_t kMaxListingBytes = 64u * 1024 * 1024;
// A listing is one answer the run waits on with nothing to show: one that
// brings less than this within the time limit is not coming, and ends as
// a server gone quiet does (a transfer shows its speed instead).
constexpr size_t kListingLeastProgress = 1024;

}  // namespace

std::string fetch_model_listing_text(const QuorlinDownloader& engine, const TransferOptions& options,
                                     const ModelRef& model, const std::function<bool()>& keep_going) {
    const ConfigManager& config = engine.config;
    const DownloadSettings settings = engine.settings_snapshot();
    // The same settings no download may go out with.
    if (std::optional<DownloadError> refusal = settings_refusal(settings)) throw *refusal;

    const std::string url = address_with_mirror(model_listing_address(HUB_HOST, model), HUB_HOST,
                                                config.get_mirror_url(), engine.use_mirror());
    const AccessToken& token = settings.token;
    std::string body;
    bool too_large = false;
    long status = 0;
    std::string answered_at;
    bool sent = false;
    try {
        HttpSession session(options);
        session.set_url(url);
        // A lookup at the hub: what resolve_only sends through the proxy too.
        session.set_proxies(settings.lookup_proxies, url);
        auto headers = engine._get_headers(0);
        headers.emplace_back("Accept", "application/json");
        session.set_headers(headers);
        session.set_access_token(token);
        session.set_timeout(settings.timeout);
        session.set_least_progress(kListingLeastProgress);
        session.keep_going = keep_going;
        session.on_body = [&](const char* data, size_t size) {
            if (body.size() + size > kMaxListingBytes) {
                too_large = true;
                return false;
            }
            body.append(data, size);
            return true;
        };
        const HttpSession::Result result = session.perform();
        status = session.response_code();
        answered_at = session.effective_url();
        sent = session.sent_token();
        if (result == HttpSession::Result::aborted && !too_large) throw DownloadError(DownloadFailure::other, "已取消");
    } catch (const HttpError& e) {
        const DownloadOutcome outcome = failed_outcome(e);
        throw DownloadError(outcome.failure, outcome.reason, outcome.detail);
    }
    if (too_large) throw DownloadError(DownloadFailure::http_other, "模型文件列表过大，无法使用");
    if (status == 404 || status == 410) {
        throw DownloadError(DownloadFailure::not_found, "找不到这个模型或版本",
                            "listing " + url + ": " + std::to_string(status));
    }
    if (const std::string refusal = access_refusal(status, answered_at, token, sent, "该模型"); !refusal.empty())
        throw DownloadError(DownloadFailure::auth, refusal, "listing " + url + ": " + std::to_string(status));
    if (status >= 400) {
        const DownloadOutcome outcome = failed_outcome(HttpError::from_status("listing " + url, status));
        throw DownloadError(outcome.failure, outcome.reason, outcome.detail);
    }
    if (status != 200) {
        throw DownloadError(DownloadFailure::http_other, "服务器的应答无法使用 (" + std::to_string(status) + ")",
                            "listing " + url + ": " + std::to_string(status));
    }
    return body;
}
