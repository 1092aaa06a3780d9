// The transfer loop re-resolving: an expired signed address looked up again,
// no sooner than the gap it keeps.
#include "downloader/transfer/transfer_loop_parts.h"

void TransferLoop::Impl::expired(Slot& c, const Request& ended) {
    const HttpError refused = refusal_of(ended);
    const Clock::time_point at = now();
    // An address that served bytes and then ran out is looked up again
    // however often it happens, and costs no try; one refused before any
    // byte came through it counts as the failure it is.
    const bool ran_out = landed_since_resolve;
    auto again_at = [&](Clock::time_point when) {
        if (ran_out) {
            c.rest_until = std::max(c.rest_until, when);
        } else {
            range_failed(c, refused, std::chrono::seconds(0));
            c.rest_until = std::max(c.rest_until, when);
        }
    };
    // A fresh address was found meanwhile: this request asked with the old
    // one, which says nothing about the new.
    if (ended.url != url) {
        c.rest_until = std::max(c.rest_until, at);
        return;
    }
    if (re_resolve->url == url) {
        // No signed address to renew: a 403 on one range is that range's
        // failure, tried again like a 503; a 410 says the file is gone.
        if (ended.status == 403) return range_failed(c, refused, ended.retry_after);
        return fail(std::make_exception_ptr(refused), true);
    }
    if (re_resolve->last && at - *re_resolve->last < settings.tuning.re_resolve_gap)
        return again_at(*re_resolve->last + settings.tuning.re_resolve_gap);
    re_resolve->last = at;
    const std::optional<std::string> fresh = look_up_again();
    if (!fresh) {
        // The look-up itself failed (the network, not the hub's answer):
        // this range is asked for again after the gap, and the look-up with it.
        range_failed(c, refused, std::nullopt);
        c.rest_until = std::max(c.rest_until, at + settings.tuning.re_resolve_gap);
        return;
    }
    if (fresh->empty() || *fresh == url) return fail(std::make_exception_ptr(refused), true);
    run.event(EngineEvent::address_reresolved, "下载地址已失效，重新解析: " + url + " -> " + *fresh);
    url = *fresh;
    again_at(at);
    landed_since_resolve = false;
}

bool TransferLoop::Impl::first_expired(const Request& ended) {
    if (!landed_since_resolve) return false;
    // One stream and nothing else to do: the gap is waited here, on the
    // task's rest, which a pause or a stop ends. A look-up that fails is
    // tried again so, three times in all.
    std::optional<std::string> fresh;
    for (int tries = 0; tries < 3 && !fresh; ++tries) {
        if (re_resolve->last) {
            const auto next = *re_resolve->last + settings.tuning.re_resolve_gap;
            if (now() < next) task.rest(std::chrono::ceil<std::chrono::milliseconds>(next - now()));
            if (task.is_stopped()) stop();
            else if (task.is_paused()) pause_here();
            if (is_over()) return true;
        }
        re_resolve->last = now();
        fresh = look_up_again();
    }
    if (!fresh || fresh->empty() || *fresh == ended.url) return false;
    run.event(EngineEvent::address_reresolved, "下载地址已失效，重新解析: " + ended.url + " -> " + *fresh);
    task.set_url(*fresh);
    url = *fresh;
    landed_since_resolve = false;
    start(connections.front(), {asked_from, 0}, true);
    return true;
}

std::optional<std::string> TransferLoop::Impl::look_up_again() {
    try {
        HttpSession session(settings.transfer);
        session.set_url(re_resolve->url);
        session.set_proxies(re_resolve->proxies, re_resolve->url);
        session.set_timeout(settings.timeout);
        session.set_access_token(settings.access_token);
        session.keep_going = [this] { return !task.is_stopped() && !task.is_paused(); };
        long status = 0;
        std::string final_url;
        session.on_headers = [&] {
            status = session.response_code();
            final_url = session.effective_url();
            return false;
        };
        session.perform();
        if (status < 200 || status >= 300) return "";
        return final_url;
    } catch (const HttpError& e) {
        run.event(EngineEvent::resolve_failed, std::string("重新解析下载地址失败: ") + e.what());
        return std::nullopt;
    }
}
