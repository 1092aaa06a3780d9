#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The hub's answer to "GET /api/models/{org}/{model}?revision={rev}": which
// files the model has at one commit. It comes from outside, so nothing in it
// is trusted: a path is only ever used below the model's own folder, and
// only when it is a plain relative path.

struct ListedFile {
    std::string path;    // relative, "/"-separated, checked by is_safe_model_path
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits; "" when the listing gives none
};

// A file of the listing that is never downloaded, with the reason.
struct RefusedFile {
    std::string path;    // as listed, control characters shown as "?"
    std::string reason;  // Chinese
};

struct ModelListing {
    std::string id;        // "{org}/{model}", as the hub names it
    std::string revision;  // as asked for ("main")
    std::string commit;    // 40 lower-case hex digits: what every file is fetched at
    std::vector<ListedFile> files;      // in the listing's order
    std::vector<RefusedFile> refused;
};

// The whole listing cannot be used; its message is the user's, in Chinese.
class ListingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why `path` may not be written below the model's folder, in Chinese; "" when
// it may: not absolute, no "." or ".." segment, no empty segment, no
// backslash, no control character.
std::string unsafe_path_reason(const std::string& path);

// Throws ListingError for a listing that is not JSON, misses a field, has a
// field of the wrong type, a commit that is not 40 hex digits, a size that is
// negative or not a whole number, or a SHA-256 that is not 64 hex digits. A
// path that is unsafe, repeats an earlier one, or is also the folder of
// another listed file refuses that file only.
ModelListing parse_model_listing(const std::string& text);
