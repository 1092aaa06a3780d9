#pragma once

#include <string>

namespace quorlin {

// The last segment of an address's path: no scheme, host, query, fragment or
// ";parameters". A text without "://" is all path.
std::string last_path_segment(const std::string& url);

// Percent-decodes as UTF-8; byte sequences that are not UTF-8, and NUL bytes,
// become U+FFFD.
std::string percent_decode_utf8(const std::string& text);

// Replaces every occurrence of `from` in `text` by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

}  // namespace quorlin
