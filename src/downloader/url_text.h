#pragma once

#include <string>
#include <vector>

namespace quorlin {

// The last segment of an address's path: no scheme, host, query, fragment or
// ";parameters". A text without "://" is all path.
std::string last_path_segment(const std::string& url);

// Percent-decodes as UTF-8; byte sequences that are not UTF-8, and NUL bytes,
// become U+FFFD.
std::string percent_decode_utf8(const std::string& text);

// The pieces of `text` between each `by`, empty ones kept ("" is one piece).
std::vector<std::string> split_on(const std::string& text, char by);

// An address's path as written, after the host and before "?" or "#",
// without its first "/": dot segments stay, so that a path that would climb
// out of a folder is seen and refused rather than cleaned up.
std::string raw_path(const std::string& address);

// Replaces every occurrence of `from` in `text` by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace quorlin
