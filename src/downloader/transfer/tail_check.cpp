#include "downloader/transfer/tail_check.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "downloader/http/content_range.h"
#include "downloader/http/http_session.h"

bool tail_still_matches(const TailRequest& request, const std::string& path, std::int64_t prefix,
                        std::int64_t known_total) {
    if (prefix < kTailCheck) return false;
    const std::int64_t first = prefix - kTailCheck;
    std::string on_disk(static_cast<size_t>(kTailCheck), '\0');
    {
        const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file) return false;
        size_t have = 0;
        while (have < on_disk.size()) {
            const ssize_t n = ::pread(file.get(), on_disk.data() + have, on_disk.size() - have,
                                      static_cast<off_t>(first) + static_cast<off_t>(have));
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
        }
    }
    try {
        HttpSession session(request.transfer);
        session.set_url(request.url);
        session.set_proxies(request.proxies, request.url);
        session.set_timeout(request.timeout);
        session.set_access_token(request.token);
        auto headers = request.headers;
        headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(prefix - 1));
        session.set_headers(headers);
        session.keep_going = request.keep_going;
        bool usable = false;
        std::string sent;
        session.on_headers = [&] {
            if (session.response_code() != 206 || !session.has_header("content-range")) return false;
            const auto range = quorlin::parse_content_range(session.header("content-range"));
            usable = range && range->first == first && range->last == prefix - 1 &&
                     (known_total <= 0 || range->total < 0 || range->total == known_total);
            return usable;
        };
        session.on_body = [&](const char* data, size_t size) {
            if (sent.size() + size > on_disk.size()) return false;
            sent.append(data, size);
            return true;
        };
        session.perform();
        return usable && sent == on_disk;
    } catch (const std::exception&) {
        return false;
    }
}
