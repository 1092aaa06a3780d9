/*
 * Wraps an OpenSSL digest context that each object owns alone, together with a count of the bytes
 * fed. Copies duplicate the context, which is also how the digest is read midway without ending
 * the running hash. Files go through the same update as memory, so the count covers both.
 */
#include "downloader/transfer/sha256.h"

#include "common/unique_fd.h"
#include "downloader/transfer/stream_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace {

EVP_MD_CTX* new_context() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("SHA-256 初始化失败");
    }
    return ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(new_context()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The destructor does not run when a constructor throws, so the context is freed here by hand;
// freeing null is harmless.
Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()), size_(other.size_) {
    if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("SHA-256 复制失败");
    }
}

Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) {
        if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) throw std::runtime_error("SHA-256 复制失败");
        size_ = other.size_;
    }
    return *this;
}

void Sha256::reset() {
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 初始化失败");
    size_ = 0;
}

// The count grows only after OpenSSL accepts the bytes, so a failed call is not counted.
void Sha256::update(const void* data, size_t size) {
    if (size == 0) return;
    if (EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("SHA-256 计算失败");
    size_ += static_cast<std::int64_t>(size);
}

std::string Sha256::hex() const {
    // Finalising ends a context, so a copy is finalised and this one can go on.
    Sha256 copy(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.ctx_, digest, &length) != 1) throw std::runtime_error("SHA-256 计算失败");
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa3 becomes "a3".
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 0x0f];
    }
    return out;
}

// Adds to what was fed before, without a reset. After a stop or an exception, the pieces already
// read remain in the hash and in its size.
bool Sha256::update_from_file(const std::string& path, std::int64_t limit, const std::function<bool()>& keep_going) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::filesystem::filesystem_error("读取文件失败", path, std::error_code(errno, std::generic_category()));
    return read_file_pieces(
        file.get(), limit, [this](const char* data, size_t size) { update(data, size); }, keep_going, path);
}
