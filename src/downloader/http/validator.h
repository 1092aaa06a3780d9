#pragma once

#include <optional>
#include <string>
#include <utility>

// What tells one version of the server's file from the next: its strong
// ETag, or else its Last-Modified text; at most one of the two is kept. A
// resuming or ranged request sends it as If-Range, so a server whose file
// changed answers with the whole new file instead of a piece of it.
struct Validator {
    std::string etag;           // a strong ETag, quotes included
    std::string last_modified;  // kept only when there is no strong ETag

    bool empty() const { return etag.empty() && last_modified.empty(); }

    // From an answer's headers, both kinds as given (a weak ETag, "W/...",
    // may not be used in If-Range, so it counts as none).
    static Validator from_answer(const std::optional<std::string>& etag,
                                 const std::optional<std::string>& last_modified);
    // The one a task keeps: the strong ETag, else the Last-Modified.
    Validator kept() const;

    // The If-Range header for a request, when there is a validator.
    std::optional<std::pair<std::string, std::string>> if_range_header() const;

    // Whether an answer's validator names another version of the file: only
    // a value of the same kind, present and different, does. A server that
    // leaves it out says nothing either way.
    bool differs_from(const Validator& answer) const;

    bool operator==(const Validator&) const = default;
};
