#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct evp_md_ctx_st;

// A running SHA-256 (OpenSSL's EVP, which uses the CPU's SHA instructions
// where there are any). Copyable, so a finished digest can be read while the
// original goes on hashing.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);

    void reset();
    void update(const void* data, size_t size);
    // Bytes fed since the last reset.
    std::int64_t size() const { return size_; }
    // Lower-case hex of what was fed so far; hashing may go on afterwards.
    std::string hex() const;

    // Feeds the file's first `limit` bytes (the whole file when negative),
    // asking `keep_going` between pieces of a few MiB; false when it said
    // stop. Throws std::runtime_error with a message for the user when the
    // file cannot be read or is shorter than `limit`.
    bool update_from_file(const std::string& path, std::int64_t limit = -1,
                          const std::function<bool()>& keep_going = {});

private:
    evp_md_ctx_st* ctx_;
    std::int64_t size_ = 0;
};
