#include "downloader/transfer/tail_check.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"

std::optional<std::string> read_tail(const std::string& path, std::int64_t prefix, std::int64_t size) {
    if (size <= 0 || prefix < size) return std::nullopt;
    std::string tail(static_cast<size_t>(size), '\0');
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return std::nullopt;
    const auto first = static_cast<off_t>(prefix - size);
    for (size_t have = 0; have < tail.size();) {
        const ssize_t n = ::pread(file.get(), tail.data() + have, tail.size() - have, first + static_cast<off_t>(have));
        if (n <= 0) return std::nullopt;
        have += static_cast<size_t>(n);
    }
    return tail;
}

size_t TailMatch::feed(const char* data, size_t size) {
    if (state_ != State::comparing) return 0;
    const size_t n = std::min(size, expected_.size() - matched_);
    if (std::memcmp(data, expected_.data() + matched_, n) != 0) {
        state_ = State::different;
        return n;
    }
    matched_ += n;
    if (matched_ == expected_.size()) state_ = State::equal;
    return n;
}
