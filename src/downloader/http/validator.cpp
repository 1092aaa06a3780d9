/*
 * Reduces an answer's version headers to one comparable value and turns that value into the
 * condition a later request carries; an empty string stands for a missing header throughout.
 */
#include "downloader/http/validator.h"

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Validator Validator::from_answer(const std::optional<std::string>& etag,
                                 const std::optional<std::string>& last_modified) {
    Validator validator;
    const std::string tag = etag ? trimmed(*etag) : std::string();
    // The length test stops a lone quote, which is both first and last character, from passing;
    // W/"a1" fails because it starts with W.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') validator.etag = tag;
    if (last_modified) validator.last_modified = trimmed(*last_modified);
    return validator;
}

Validator Validator::kept() const {
    if (!etag.empty()) return {etag, ""};
    return {"", last_modified};
}

std::optional<std::pair<std::string, std::string>> Validator::if_range_header() const {
    if (!etag.empty()) return std::make_pair(std::string("If-Range"), etag);
    if (!last_modified.empty()) return std::make_pair(std::string("If-Range"), last_modified);
    return std::nullopt;
}

bool Validator::differs_from(const Validator& answer) const {
    // A held ETag settles the comparison alone: if the answer has none, the result is false even
    // when its Last-Modified differs.
    if (!etag.empty()) return !answer.etag.empty() && answer.etag != etag;
    if (!last_modified.empty()) return !answer.last_modified.empty() && answer.last_modified != last_modified;
    return false;
}
