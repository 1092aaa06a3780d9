#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "downloader/http/validator.h"

namespace quorlin {

// What one request of a transfer asked for.
struct RangeRequest {
    std::int64_t first = 0;        // 0: no Range header was sent
    std::int64_t last = -1;        // -1: open-ended, "bytes=first-"
    std::int64_t known_total = 0;  // size of the whole file from an earlier answer; 0: not known
};

// The parts of the final answer that decide whether its body may be written.
struct AnswerHead {
    long status = 0;
    std::optional<std::string> content_length;
    std::optional<std::string> content_range;
};

struct AnswerVerdict {
    enum class Use {
        write_from_start,  // the body is the file from byte 0: empty the file first
        write_at_first,    // the body continues the file at `first`
        already_complete,  // a 416 that names exactly the size the request started from
        refuse,            // nothing of this answer may reach the file
    };
    Use use = Use::refuse;
    std::int64_t first = 0;  // where the body's first byte belongs
    std::int64_t last = -1;  // where its last byte belongs, when a Content-Range says; else -1
    std::int64_t total = 0;  // size of the whole file; 0 when the answer does not say
    // For refuse: the message for the user, and whether the status itself
    // is the failure (an error status, or a status that carries no file).
    std::string error;
    bool is_status_failure = false;
};

// The one rule for what a transfer may do with an answer: only 200 and 206
// carry the file, and a 206 must carry exactly the bytes asked for (start at
// the requested position, a total that agrees with what is known). A 206
// that is the whole file from byte 0 counts as a 200. A range that ends
// before what was asked is accepted: the body then ends short and the next
// request goes on from there.
AnswerVerdict check_answer(const RangeRequest& request, const AnswerHead& answer);

// Whether an answer to a resuming or ranged request is a piece of another
// version of the file than the one on disk: another validator, or another
// total than the one known (0: none known).
bool is_other_version(const Validator& held, std::int64_t known_total, const Validator& answered,
                      const AnswerHead& head);

}  // namespace quorlin
